// The pointer-register skeleton's own rules, on a small part of three registers: which writes
// reach a register, which are NACKed, what a read returns and when it is refused.
#include "devices/pointer_register_device.h"

#include "support/devices.h"

#include <gtest/gtest.h>

namespace tavrel::devices {
namespace {

using testing::Bytes;
using testing::read_bytes;

// 0x00 a read-only pair start (reads run on into 0x05), 0x05 writable, 0x80 writable with a
// single byte taken as the high byte. Reads of 0x00 are refused while `busy`.
class SmallPart final : public PointerRegisterDevice {
public:
  SmallPart()
      : PointerRegisterDevice(
            {
                {0x00, 0x1234, Access::read_only, 2},
                {0x05, 0xABCD, Access::read_write},
                {0x80, 0x0000, Access::read_write},
            },
            ShortWrite::high_byte) {}

  bool busy = false;
  int transactions = 0;

private:
  void transaction_started() override { ++transactions; }
  bool read_refused(std::uint8_t index) const override { return index == 0x00 && busy; }
};

TEST(PointerRegisterDevice, WritesReachOnlyWritableRegistersOfTheTable) {
  const struct {
    const char* what;
    Bytes write;
    BusResponse response;
    std::uint8_t then_read; // the register read back afterwards
    Bytes read;
  } cases[] = {
      {"reset values, pointer 0x00 at reset", {}, BusResponse::ack, 0x00, {0x12, 0x34, 0xAB, 0xCD}},
      {"a word", {0x05, 0x01, 0x02}, BusResponse::ack, 0x05, {0x01, 0x02, 0x01, 0x02}},
      {"bytes past the word ignored",
       {0x05, 0x01, 0x02, 0x03},
       BusResponse::ack,
       0x05,
       {0x01, 0x02}},
      {"read-only register ignores data", {0x00, 0x55, 0x66}, BusResponse::ack, 0x00, {0x12, 0x34}},
      {"single byte is the high byte", {0x80, 0x7F}, BusResponse::ack, 0x80, {0x7F, 0x00}},
      {"a pointer naming no register", {0x06, 0x01, 0x02}, BusResponse::nack, 0x05, {0xAB, 0xCD}},
  };
  for (const auto& c : cases) {
    SmallPart part;
    EXPECT_EQ(part.write(c.write), c.response) << c.what;
    ASSERT_EQ(part.write(Bytes{c.then_read}), BusResponse::ack) << c.what;
    const auto result = read_bytes(part, c.read.size());
    EXPECT_EQ(result.response, BusResponse::ack) << c.what;
    EXPECT_EQ(result.bytes, c.read) << c.what;
  }
}

TEST(PointerRegisterDevice, ANackedPointerLeavesThePointerWhereItWas) {
  SmallPart part;
  ASSERT_EQ(part.write(Bytes{0x05}), BusResponse::ack);
  EXPECT_EQ(part.write(Bytes{0xFF}), BusResponse::nack);
  EXPECT_EQ(read_bytes(part, 2).bytes, (Bytes{0xAB, 0xCD}));
}

TEST(PointerRegisterDevice, ARefusedReadIsNackedAndEveryTransactionIsSeen) {
  SmallPart part;
  part.busy = true;
  EXPECT_EQ(read_bytes(part, 2).response, BusResponse::nack);
  part.busy = false;
  EXPECT_EQ(read_bytes(part, 1).bytes, (Bytes{0x12}));
  EXPECT_EQ(part.transactions, 2);
}

} // namespace
} // namespace tavrel::devices
