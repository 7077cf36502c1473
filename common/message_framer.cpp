/*
 * Collects stream bytes in buffer_; start_ marks the first untaken byte, so Take only advances it
 * and Append later reclaims the taken front.
 */
#include "common/message_framer.h"

#include "common/wire_message.h"

namespace kvt {

void MessageFramer::Append(const uint8_t* data, size_t size) {
  // Reclaims only when everything is taken or the taken front outgrows one largest message.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > kMaxMessageBytes) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

MessageFramer::Next MessageFramer::Take(std::vector<uint8_t>* message) {
  if (Buffered() < kHeaderBytes) return Next::kNeedMore;
  // The total counts the whole message, header included.
  const uint16_t total = LoadU16(&buffer_[start_ + 1]);
  if (total < kHeaderBytes) return Next::kBadLength;
  if (Buffered() < total) return Next::kNeedMore;
  message->assign(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + total));
  start_ += total;
  return Next::kMessage;
}

}  // namespace kvt
