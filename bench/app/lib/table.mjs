// Plain-text table of figures: one row per figure, a column per comparison.
export const format = {
  seconds: (ms) => `${(ms / 1000).toFixed(2)} s`,
  ms: (ms) => `${Math.round(ms)} ms`,
  cpu: (percent) => `${percent.toFixed(2)} %`,
  mib: (bytes) => `${(bytes / 2 ** 20).toFixed(0)} MiB`,
  // ours / baseline; a baseline too close to zero gives no useful ratio.
  ratio: (ours, baseline) => (baseline > 0.01 ? `${(ours / baseline).toFixed(2)}×` : '—'),
};

// rows: [{ figure, value, ...comparisons }]; columns: names of the comparisons.
export function renderTable(rows, columns = []) {
  const header = ['figure', 'value', ...columns];
  const cells = rows.map((row) => [row.figure, row.value, ...columns.map((c) => row[c] ?? '')]);
  const widths = header.map((h, i) => Math.max(h.length, ...cells.map((c) => c[i].length)));
  const line = (c) => c.map((text, i) => (i === 0 ? text.padEnd(widths[i]) : text.padStart(widths[i]))).join('  ');
  return [line(header), widths.map((w) => '-'.repeat(w)).join('  '), ...cells.map(line)].join('\n');
}
