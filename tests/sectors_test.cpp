// Reads and writes at any position on a device that takes whole sectors
// only, here a fake one: a file whose every read and write must be
// sector-aligned, in position, size and memory, or it fails. Each range is
// tried from memory at a sector boundary and from memory one byte past one.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "buffer.h"
#include "file.h"
#include "file_io.h"
#include "sectors.h"
#include "support.h"

namespace byteput_test {
namespace {

using byteput::File;
using byteput::IoResult;

// Checks that ragged ranges can be written and read through a device that takes only whole
// 512-byte sectors. The fixture wraps a scratch file in a fake device, whose calls must pass
// aligned() before they reach the file. Both tests run over one table of ranges: the write test
// compares the whole file afterwards, the read test the bytes returned. Misaligned calls are
// counted as well as refused, so one that is refused and then retried still fails the test.
constexpr std::size_t kSector = 512;
// Outlives each test's fixture, so SetUp() sets it back to 0.
int misaligned_calls = 0;

bool aligned(std::int64_t position, const void* memory, std::size_t size) {
  // Position 700 fails, as 700 % 512 is 188; three sectors at 1024 fail if the memory starts one
  // byte past a boundary. A size of 0 passes the size check.
  bool whole = position % static_cast<std::int64_t>(kSector) == 0 &&
               size % kSector == 0 &&
               reinterpret_cast<std::uintptr_t>(memory) % kSector == 0;
  if (!whole) ++misaligned_calls;
  return whole;
}

// A device made of `file` that refuses any read or write of other than
// whole sectors.
byteput::SectorDevice fake_device(byteput::Io& io, const File& file) {
  // The lambdas hold references: the Io and the file must outlive the device, but the file need
  // not be open yet.
  return {io,
          kSector,
          [&io, &file](std::int64_t position, void* buffer, std::size_t size) {
            if (!aligned(position, buffer, size))
              return IoResult{0, byteput::Fault::system(87)};
            return byteput::read_at(io, file, position, buffer, size);
          },
          [&io, &file](std::int64_t position, const void* buffer,
                       std::size_t size) {
            if (!aligned(position, buffer, size))
              return IoResult{0, byteput::Fault::system(87)};
            return byteput::write_at(io, file, position, buffer, size);
          },
          {}};
}

struct Range {
  const char* name;
  std::int64_t position;
  std::size_t size;
};

std::ostream& operator<<(std::ostream& out, const Range& r) {
  return out << r.name;
}

class SectorTest : public ::testing::TestWithParam<Range> {
 protected:
  void SetUp() override {
    misaligned_calls = 0;
    write_file("device", before_);
    ASSERT_FALSE(io_.open_for_update("device", &device_).failed());
  }

  ScratchFolder scratch_;
  const std::string before_ = pattern(16 * kSector, 41);
  byteput::CopyControl control_;
  byteput::SystemIo io_{control_};
  // After the Io, which closes it.
  File device_;
  // Made while device_ is still closed; through the reference it uses the file that SetUp() opens
  // later.
  const byteput::SectorDevice fake_ = fake_device(io_, device_);
};

TEST_P(SectorTest, WriteKeepsTheBytesAroundIt) {
  const Range& r = GetParam();
  const std::string bytes = pattern(r.size, 42);
  std::string expected = before_;
  // For 100 bytes at 700, only 700 to 799 may change; the rest of that sector, 512 to 699 and 800
  // to 1023, must survive.
  expected.replace(static_cast<std::size_t>(r.position), r.size, bytes);
  for (std::size_t shift : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE("memory " + std::to_string(shift) + " past a sector");
    // Without a fresh start, the second pass could succeed on what the first one wrote.
    write_file("device", before_);
    // The extra sector leaves room for the shift and keeps the buffer from being empty when the
    // range is.
    byteput::CopyBuffer memory(io_, r.size + kSector);
    std::memcpy(memory.data() + shift, bytes.data(), r.size);
    IoResult put = byteput::write_through_sectors(
        fake_, r.position, memory.data() + shift, r.size);
    EXPECT_EQ(put.done, static_cast<std::int64_t>(r.size));
    EXPECT_FALSE(put.fault.failed());
    EXPECT_TRUE(read_file("device") == expected) << "device differs";
  }
  EXPECT_EQ(misaligned_calls, 0);
}

TEST_P(SectorTest, ReadTakesJustTheRange) {
  const Range& r = GetParam();
  for (std::size_t shift : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE("memory " + std::to_string(shift) + " past a sector");
    byteput::CopyBuffer memory(io_, r.size + kSector);
    IoResult got = byteput::read_through_sectors(fake_, r.position,
                                                 memory.data() + shift, r.size);
    // Counts the caller's bytes, not the sectors moved: 100 for the range at 700, not 512.
    EXPECT_EQ(got.done, static_cast<std::int64_t>(r.size));
    EXPECT_TRUE(std::string(memory.data() + shift, r.size) ==
                before_.substr(static_cast<std::size_t>(r.position), r.size));
  }
  EXPECT_EQ(misaligned_calls, 0);
}

// Ranges must end within the file's 8192 bytes. The one at 511 covers 1 byte of the first sector,
// 9 whole sectors and 511 bytes of the next, 5120 in all.
INSTANTIATE_TEST_SUITE_P(
    Ranges, SectorTest,
    ::testing::Values(Range{"boot_code", 0, 446},
                      Range{"partition_table", 446, 66},
                      Range{"inside_one_sector", 700, 100},
                      Range{"across_one_boundary", 1000, 100},
                      Range{"whole_sectors", 1024, 3 * kSector},
                      Range{"aligned_start_ragged_end", 2048, 1500},
                      Range{"ragged_start_aligned_end", 2049, 2047},
                      Range{"ragged_both_ends_many_sectors", 511, 10 * kSector},
                      Range{"last_byte", 16 * kSector - 1, 1},
                      Range{"nothing", 300, 0}),
    NameOf{});

}  // namespace
}  // namespace byteput_test
