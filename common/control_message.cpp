/*
 * Encodes and incrementally decodes the control-endpoint messages, a 16-byte header of a four-byte
 * magic and three little-endian words followed by the payload. Encoders refuse over-bound lengths
 * with an empty vector. Decoders work on whatever prefix has arrived: a wrong magic is malformed
 * even in a partial header, a short header or payload asks for more, and a complete message
 * reports how many bytes it used, so the caller can drop exactly that many and decode the rest.
 */
#include "common/control_message.h"

#include <cstring>

#include "common/command_record.h"

namespace kor {
namespace {

std::vector<uint8_t> Encode(const char (&magic)[4], uint32_t a, uint32_t b, uint32_t c,
                            const std::vector<uint8_t>& bytes) {
  // The output is sized once for header plus payload; an empty payload gives exactly 16 bytes.
  std::vector<uint8_t> out(kControlHeaderBytes + bytes.size());
  std::memcpy(out.data(), magic, 4);
  PutU32(out.data() + 4, a);
  PutU32(out.data() + 8, b);
  PutU32(out.data() + 12, c);
  if (!bytes.empty()) std::memcpy(out.data() + kControlHeaderBytes, bytes.data(), bytes.size());
  return out;
}

// A short prefix that already disagrees with the magic is malformed at once.
bool MagicMatches(const char (&magic)[4], const uint8_t* data, size_t size) {
  // Only the bytes received so far are compared, and an empty buffer counts as a match, so it
  // yields kNeedMore rather than kMalformed.
  const size_t n = size < 4 ? size : 4;
  return n == 0 || std::memcmp(data, magic, n) == 0;
}

}  // namespace

std::vector<uint8_t> EncodeControlRequest(const ControlRequest& request) {
  // The request's output length is only a number here, but it is bounded too so a decoder never
  // rejects what was encoded.
  if (request.input.size() > kControlMaxLength || request.output_length > kControlMaxLength) {
    return {};
  }
  return Encode(kControlRequestMagic, request.code, static_cast<uint32_t>(request.input.size()),
                request.output_length, request.input);
}

std::vector<uint8_t> EncodeControlReply(const ControlReply& reply) {
  if (reply.output.size() > kControlMaxLength) return {};
  return Encode(kControlReplyMagic, reply.status, reply.information,
                static_cast<uint32_t>(reply.output.size()), reply.output);
}

ControlDecode DecodeControlRequest(const uint8_t* data, size_t size, ControlRequest* request,
                                   size_t* consumed) {
  if (!MagicMatches(kControlRequestMagic, data, size)) return ControlDecode::kMalformed;
  if (size < kControlHeaderBytes) return ControlDecode::kNeedMore;
  const uint32_t code = GetU32(data + 4);
  const uint32_t input_length = GetU32(data + 8);
  const uint32_t output_length = GetU32(data + 12);
  // The lengths are bounded before waiting for the payload, so a huge length is rejected at once
  // instead of waiting for bytes that would exceed the bound.
  if (input_length > kControlMaxLength || output_length > kControlMaxLength) {
    return ControlDecode::kMalformed;
  }
  // Cannot underflow: size is at least 16 here. Only the input bytes follow the header; the output
  // length carries no bytes.
  if (size - kControlHeaderBytes < input_length) return ControlDecode::kNeedMore;
  request->code = code;
  request->output_length = output_length;
  request->input.assign(data + kControlHeaderBytes, data + kControlHeaderBytes + input_length);
  *consumed = kControlHeaderBytes + input_length;
  return ControlDecode::kComplete;
}

ControlDecode DecodeControlReply(const uint8_t* data, size_t size, ControlReply* reply,
                                 size_t* consumed) {
  if (!MagicMatches(kControlReplyMagic, data, size)) return ControlDecode::kMalformed;
  if (size < kControlHeaderBytes) return ControlDecode::kNeedMore;
  // Only the length word sizes the payload; information is taken as it stands and not compared
  // with it.
  const uint32_t length = GetU32(data + 12);
  if (length > kControlMaxLength) return ControlDecode::kMalformed;
  if (size - kControlHeaderBytes < length) return ControlDecode::kNeedMore;
  reply->status = GetU32(data + 4);
  reply->information = GetU32(data + 8);
  reply->output.assign(data + kControlHeaderBytes, data + kControlHeaderBytes + length);
  *consumed = kControlHeaderBytes + length;
  return ControlDecode::kComplete;
}

}  // namespace kor
