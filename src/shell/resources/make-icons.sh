#!/usr/bin/env bash
# Regenerates the PNG sizes and the multi-size .ico from zemlor.svg; the
# results are committed beside it.
set -euo pipefail
cd "$(dirname "$0")"
sizes=(16 24 32 48 64 128 256)
for size in "${sizes[@]}"; do
  rsvg-convert -w "$size" -h "$size" zemlor.svg -o "zemlor-$size.png"
done
convert $(printf 'zemlor-%s.png ' "${sizes[@]}") -define icon:format=png zemlor.ico 2>/dev/null ||
  convert $(printf 'zemlor-%s.png ' "${sizes[@]}") zemlor.ico
