// Feeds a control endpoint's request decoder what a hostile client could send on one
// connection: the bytes are taken in pieces whose sizes the first byte picks, decoded the way the
// endpoint reads them (whole requests taken off the front, the rest held), and every decoded
// request must be exactly the bytes it consumed, within the bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/control_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  ++data;
  --size;
  std::vector<uint8_t> held;
  size_t offset = 0;
  while (offset < size) {
    const size_t n = size - offset < piece ? size - offset : piece;
    held.insert(held.end(), data + offset, data + offset + n);
    offset += n;
    for (;;) {
      kor::ControlRequest request;
      size_t consumed = 0;
      const kor::ControlDecode d = kor::DecodeControlRequest(held.data(), held.size(), &request,
                                                             &consumed);
      if (d == kor::ControlDecode::kMalformed) return 0;  // the endpoint answers and closes
      if (d == kor::ControlDecode::kNeedMore) {
        // A valid beginning never needs more than one whole request at the bound.
        if (held.size() > kor::kControlHeaderBytes + kor::kControlMaxLength) std::abort();
        break;
      }
      if (consumed > held.size() || request.input.size() > kor::kControlMaxLength ||
          request.output_length > kor::kControlMaxLength) {
        std::abort();
      }
      const std::vector<uint8_t> again = kor::EncodeControlRequest(request);
      if (again.size() != consumed || std::memcmp(again.data(), held.data(), consumed) != 0) {
        std::abort();
      }
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
  }
  return 0;
}
