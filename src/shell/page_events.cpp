#include "shell/page_events.h"

#include <vector>

namespace zemlor::shell {
namespace {

std::size_t bytesOf(const QString& text) { return static_cast<std::size_t>(text.size()) * sizeof(QChar); }

// Appends text as a double-quoted JavaScript string, copying the runs that
// need no escape in one go. Valid JSON has no raw control characters inside
// its strings, but its white space may hold line breaks, and U+2028/U+2029
// are escaped so no older engine reads them as line ends.
void appendStringLiteral(QString& out, const QString& text) {
  out.append(u'"');
  const QChar* run = text.constData();
  const QChar* const end = run + text.size();
  for (const QChar* c = run; c != end; ++c) {
    const char16_t code = c->unicode();
    if (code >= 0x20 && code != u'"' && code != u'\\' && code != 0x2028 && code != 0x2029) continue;
    out.append(run, c - run);
    if (code == u'"' || code == u'\\')
      out.append(u'\\').append(*c);
    else
      out.append(QStringLiteral("\\u%1").arg(int(code), 4, 16, QChar(u'0')));
    run = c + 1;
  }
  out.append(run, end - run);
  out.append(u'"');
}

}  // namespace

QString batchElement(const std::string& channel, const std::string& session, const std::string& json) {
  const QString jsonText = QString::fromUtf8(json);
  QString element;
  element.reserve(jsonText.size() + jsonText.size() / 8 + static_cast<qsizetype>(channel.size() + session.size()) + 16);
  element.append(u'[');
  appendStringLiteral(element, QString::fromUtf8(channel));
  element.append(u',');
  appendStringLiteral(element, QString::fromUtf8(session));
  element.append(u',');
  appendStringLiteral(element, jsonText);
  element.append(u']');
  return element;
}

bool PageEvents::push(const Context& until, QString element) {
  const std::size_t bytes = bytesOf(element);
  // Declared before the lock, so it is dropped after the lock is released.
  auto wakeOnEnd = until.onDone([this] {
    std::lock_guard lock(mu_);
    roomMade_.notify_all();
  });
  std::unique_lock lock(mu_);
  roomMade_.wait(lock, [&] { return closed_ || until.done() || held_ == 0 || held_ + bytes <= kMaxHeldEventBytes; });
  if (closed_ || until.done()) return false;

  queued_.push_back(std::move(element));
  held_ += bytes;
  const bool wake = !wakePending_ && inPage_ == 0;
  wakePending_ = wakePending_ || wake;
  lock.unlock();
  if (wake) wake_();
  return true;
}

std::optional<QString> PageEvents::takeBatch() {
  std::vector<QString> batch;
  std::size_t bytes = 0;
  {
    std::lock_guard lock(mu_);
    wakePending_ = false;
    if (closed_ || inPage_ > 0 || queued_.empty()) return std::nullopt;
    do {
      bytes += bytesOf(queued_.front());
      batch.push_back(std::move(queued_.front()));
      queued_.pop_front();
    } while (!queued_.empty() && bytes + bytesOf(queued_.front()) <= kMaxBatchBytes);
    inPage_ = bytes;
  }
  // The script takes the elements' place in the count, so it is built
  // outside the lock; the elements go as it grows.
  QString script = QString::fromLatin1(kDeliverFunction);
  script.append(QStringView(u"(["));
  script.reserve(static_cast<qsizetype>(bytes / sizeof(QChar)) + static_cast<qsizetype>(batch.size()) + 64);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) script.append(u',');
    script.append(batch[i]);
    batch[i] = QString();
  }
  script.append(QStringView(u"])"));
  return script;
}

void PageEvents::batchDone() {
  {
    std::lock_guard lock(mu_);
    held_ -= inPage_;
    inPage_ = 0;
  }
  roomMade_.notify_all();
}

void PageEvents::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  roomMade_.notify_all();
}

}  // namespace zemlor::shell
