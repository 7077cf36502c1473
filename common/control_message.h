// The messages of a machine's control endpoint: one device-control request for a drive ("\\.\C:")
// carried over a stream socket to the boot that serves the disk holding that volume, and its
// reply.
//
// Every field is little-endian.
//   request: "KCRQ" | code u32 | input length u32 | output length u32 | input bytes
//   reply:   "KCRP" | status u32 | information u32 | length u32 | output bytes
// Input and output lengths are at most kControlMaxLength. The reply's bytes are the first
// `length` bytes of the request's buffer after the call: `information` bytes on success (at most
// the output length), none on failure, as buffered device control copies back. A connection
// carries any number of requests, one at a time; a malformed request is answered with
// STATUS_INVALID_PARAMETER and no bytes, and the endpoint then closes the connection.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kor {

constexpr uint32_t kControlMaxLength = 64 * 1024;
constexpr size_t kControlHeaderBytes = 16;
constexpr char kControlRequestMagic[4] = {'K', 'C', 'R', 'Q'};
constexpr char kControlReplyMagic[4] = {'K', 'C', 'R', 'P'};

struct ControlRequest {
  uint32_t code = 0;
  uint32_t output_length = 0;
  std::vector<uint8_t> input;
};

struct ControlReply {
  uint32_t status = 0;
  uint32_t information = 0;
  std::vector<uint8_t> output;
};

enum class ControlDecode {
  kComplete,   // one whole message was taken; `consumed` says how many bytes it used
  kNeedMore,   // a valid beginning: read more bytes and try again
  kMalformed,  // wrong magic or a length over the bound: answer and close
};

// Encoders. A request or reply whose lengths exceed the bound is not encodable: the result is
// empty.
std::vector<uint8_t> EncodeControlRequest(const ControlRequest& request);
std::vector<uint8_t> EncodeControlReply(const ControlReply& reply);

// Decoders over the bytes received so far. They never read past `size` and never allocate more
// than the bound.
ControlDecode DecodeControlRequest(const uint8_t* data, size_t size, ControlRequest* request,
                                   size_t* consumed);
ControlDecode DecodeControlReply(const uint8_t* data, size_t size, ControlReply* reply,
                                 size_t* consumed);

}  // namespace kor
