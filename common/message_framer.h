// Cuts a byte stream of the manager connection into whole messages: bytes go in as they arrive,
// whole messages come out. A header whose total is below 6 is a protocol error (the stream can
// not be resynchronised). Memory is bounded by the largest message (65535 bytes) plus what one
// Append hands over.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvt {

class MessageFramer {
 public:
  enum class Next { kMessage, kNeedMore, kBadLength };

  void Append(const uint8_t* data, size_t size);
  // The next whole message into *message (marker 0x7E or 0x7F alike).
  Next Take(std::vector<uint8_t>* message);
  size_t Buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
};

}  // namespace kvt
