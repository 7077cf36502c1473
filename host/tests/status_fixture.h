// The status record of a fixture image, written from a test (host/tests/status_record_writer.h).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "host/tests/status_record_writer.h"

namespace host {

inline void WriteStatusRecord(const std::string& path, bool ntfs, uint32_t start, uint8_t code) {
  std::string error;
  ASSERT_TRUE(WriteStatusRecordTo(path, ntfs, start, code, &error)) << error;
}

}  // namespace host
