// The board's table of host-visible variables: that it reaches the sketch's own globals, one
// 32-bit word at a time, and how host values are read and written for each type.
#include "board/debug_access.h"
#include "board/host_text.h"

#include "tavrel/sensor.h"
#include <OPT3001.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

// A function this program exports (it is linked with -rdynamic), for the symbol look-up's cases.
extern "C" void tavrel_test_exported_function() {}

// The light sensor's driver instance, defined by its tab.
extern class opt3001 opt3001;

namespace tavrel {
namespace {

// --- resolution against the sketch's declarations ---------------------------------------------

template <typename T> constexpr HostType host_type_of() {
  using Plain = std::remove_cv_t<std::remove_all_extents_t<T>>;
  if constexpr (std::is_class_v<Plain>) {
    return HostType::uint8;
  } else if constexpr (std::is_same_v<Plain, float>) {
    return HostType::float32;
  } else if constexpr (std::is_signed_v<Plain>) {
    return HostType::int32;
  } else {
    return HostType::uint32;
  }
}

struct SketchGlobal {
  const char* name;
  const volatile void* address;
  HostType type;
  std::size_t count;
};

template <typename T> SketchGlobal sketch_global(const char* name, const volatile T& object) {
  return {name, &object, host_type_of<T>(), sizeof(T) / host_element_bytes(host_type_of<T>())};
}

#define TAVREL_SKETCH_GLOBAL(name) sketch_global(#name, name)

// What the sketch itself declares, as the compiler sees it: the table must agree on every entry.
const SketchGlobal kSketchGlobals[] = {
    TAVREL_SKETCH_GLOBAL(sps_samples),
    TAVREL_SKETCH_GLOBAL(previous_SPS),
    TAVREL_SKETCH_GLOBAL(light_reading),
    TAVREL_SKETCH_GLOBAL(humidity_g),
    TAVREL_SKETCH_GLOBAL(tempC_g),
    TAVREL_SKETCH_GLOBAL(tempF_g),
    TAVREL_SKETCH_GLOBAL(interrupt_pin_adc_1),
    TAVREL_SKETCH_GLOBAL(raw_adc_1),
    TAVREL_SKETCH_GLOBAL(data_adc_1),
    TAVREL_SKETCH_GLOBAL(interrupt_adc_1),
    TAVREL_SKETCH_GLOBAL(interrupt_pin_adc_2),
    TAVREL_SKETCH_GLOBAL(raw_adc_2),
    TAVREL_SKETCH_GLOBAL(data_adc_2),
    TAVREL_SKETCH_GLOBAL(interrupt_adc_2),
    TAVREL_SKETCH_GLOBAL(printCounter),
    TAVREL_SKETCH_GLOBAL(opt3001),
};

TEST(HostTable, ResolvesEveryVariableToTheSketchsGlobalWithItsTypeAndWidth) {
  std::string error;
  const auto table = HostTable::resolve(&error);
  ASSERT_TRUE(table) << error;
  ASSERT_EQ(std::size(kSketchGlobals), kHostVariables.size());
  for (const SketchGlobal& global : kSketchGlobals) {
    SCOPED_TRACE(global.name);
    const auto variable = find_host_variable(global.name);
    ASSERT_TRUE(variable);
    EXPECT_EQ(table->address(*variable), global.address);
    EXPECT_EQ(kHostVariables[*variable].type, global.type);
    EXPECT_EQ(kHostVariables[*variable].count, global.count);
  }
}

// Each global is found by the hash look-up itself, not only by the slow way resolve falls back on,
// with the size its declaration gives it.
TEST(ExportedSymbols, FindEachSketchGlobalByNameWithItsSize) {
  for (const SketchGlobal& global : kSketchGlobals) {
    SCOPED_TRACE(global.name);
    const auto symbol = find_exported(global.name, const_cast<const void*>(global.address));
    ASSERT_TRUE(symbol);
    EXPECT_TRUE(symbol->is_object);
    EXPECT_EQ(symbol->size, global.count * host_element_bytes(global.type));
  }
}

struct NotExported {
  const char* label;
  const char* name;
  const void* address;
};

// A name must be the symbol at exactly that address: another global's address, an address inside
// an array, an unknown name or a function all answer nothing or not an object.
TEST(ExportedSymbols, AnswerNothingForAnotherAddressOrAnUnknownName) {
  const NotExported cases[] = {
      {"another global's address", "sps_samples", const_cast<const int*>(&previous_SPS)},
      {"inside an array", "data_adc_1", const_cast<const unsigned int*>(&data_adc_1[1])},
      {"an unknown name", "no_such_global_in_the_sketch", const_cast<const int*>(&sps_samples)},
      {"an empty name", "", const_cast<const int*>(&sps_samples)},
  };
  for (const NotExported& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(find_exported(c.name, c.address));
  }
  const void* function = dlsym(RTLD_DEFAULT, "tavrel_test_exported_function");
  ASSERT_NE(function, nullptr);
  const auto symbol = find_exported("tavrel_test_exported_function", function);
  ASSERT_TRUE(symbol);
  EXPECT_FALSE(symbol->is_object);
}

// Saves the words it touches and puts them back, so that no other test sees its writes.
class HostTableAccess : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    auto resolved = HostTable::resolve(&error);
    ASSERT_TRUE(resolved) << error;
    table_ = *resolved;
    saved_data_[0] = data_adc_1[0];
    saved_data_[1] = data_adc_1[1];
    saved_raw_ = raw_adc_1;
    saved_sps_ = sps_samples;
  }
  void TearDown() override {
    data_adc_1[0] = saved_data_[0];
    data_adc_1[1] = saved_data_[1];
    raw_adc_1 = saved_raw_;
    sps_samples = saved_sps_;
  }

  static HostElement element(const char* name) {
    std::string error;
    const auto parsed = parse_host_element(name, &error);
    EXPECT_TRUE(parsed) << error;
    return parsed.value_or(HostElement{});
  }

  HostTable table_;
  unsigned saved_data_[2] = {};
  float saved_raw_ = 0;
  int saved_sps_ = 0;
};

TEST_F(HostTableAccess, WritesExactlyTheNamedWordOfAnArray) {
  data_adc_1[0] = 0x11;
  data_adc_1[1] = 0x22;
  table_.write(element("data_adc_1[1]"), 0xABCD);
  EXPECT_EQ(data_adc_1[0], 0x11u);
  EXPECT_EQ(data_adc_1[1], 0xABCDu);
  EXPECT_EQ(table_.read(element("data_adc_1[0]")), 0x11u);
}

TEST_F(HostTableAccess, SeesTheSketchsStoresAndTheSketchSeesTheHosts) {
  sps_samples = -7;
  EXPECT_EQ(table_.read(element("sps_samples")), 0xFFFFFFF9u);
  table_.write(element("sps_samples"), 5);
  EXPECT_EQ(sps_samples, 5);
  // A float travels as its bit pattern: 0.1f is 0x3DCCCCCD.
  raw_adc_1 = 0.1F;
  EXPECT_EQ(table_.read(element("raw_adc_1")), 0x3DCCCCCDu);
  table_.write(element("raw_adc_1"), 0xC2F60000u); // -123.0f
  EXPECT_EQ(raw_adc_1, -123.0F);
}

// The driver object has no data members: the host reads its one byte, and a load or store of a
// whole word there would reach past it.
TEST_F(HostTableAccess, TheDriverObjectIsOneByte) {
  EXPECT_EQ(kHostVariables[*find_host_variable("opt3001")].type, HostType::uint8);
  EXPECT_EQ(table_.read(element("opt3001")), 0u);
  EXPECT_EQ(format_host_value(HostType::uint8, table_.read(element("opt3001"))), "0");
}

TEST(HostWritePolicy, LetsTheHostWriteOnlySpsSamplesUnlessWidened) {
  HostWritePolicy policy;
  for (std::size_t i = 0; i < kHostVariables.size(); ++i) {
    EXPECT_EQ(policy.allows(i), kHostVariables[i].name == "sps_samples") << kHostVariables[i].name;
  }
  policy.allow(*find_host_variable("interrupt_adc_1"));
  EXPECT_TRUE(policy.allows(*find_host_variable("interrupt_adc_1")));
  EXPECT_FALSE(policy.allows(*find_host_variable("interrupt_adc_2")));
  policy.allow_all();
  for (std::size_t i = 0; i < kHostVariables.size(); ++i) {
    EXPECT_TRUE(policy.allows(i));
  }
}

// --- names --------------------------------------------------------------------------------------

struct NameCase {
  const char* text;
  const char* variable; // nullptr: refused
  int index;            // -1: whole variable
  const char* error_names = "";
};

class HostNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(HostNames, ParseAsAHostSpellsThem) {
  const NameCase& c = GetParam();
  std::string error;
  const auto name = parse_host_name(c.text, &error);
  if (c.variable == nullptr) {
    EXPECT_FALSE(name);
    EXPECT_NE(error.find(c.error_names), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    return;
  }
  ASSERT_TRUE(name) << error;
  EXPECT_EQ(kHostVariables[name->variable].name, c.variable);
  EXPECT_EQ(name->index ? int{*name->index} : -1, c.index);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostNames,
    ::testing::Values(NameCase{"sps_samples", "sps_samples", -1},
                      NameCase{"data_adc_1", "data_adc_1", -1},
                      NameCase{"data_adc_2[1]", "data_adc_2", 1},
                      NameCase{"data_adc_1[2]", nullptr, 0, "[0] and [1]"},
                      NameCase{"data_adc_1[]", nullptr, 0, "NAME[i]"},
                      NameCase{"data_adc_1[-1]", nullptr, 0, "NAME[i]"},
                      NameCase{"data_adc_1[0x1]", nullptr, 0, "NAME[i]"},
                      NameCase{"data_adc_1[0]x", nullptr, 0, "NAME[i]"},
                      NameCase{"data_adc_1[1", nullptr, 0, "NAME[i]"},
                      NameCase{"data_adc_1[99999999999]", nullptr, 0, "NAME[i]"},
                      NameCase{"sps_samples[0]", nullptr, 0, "not an array"},
                      NameCase{"SPS_SAMPLES", nullptr, 0, "unknown variable 'SPS_SAMPLES'"},
                      NameCase{"opt3001", "opt3001", -1},
                      NameCase{"OPT3001", nullptr, 0, "unknown variable 'OPT3001'"},
                      NameCase{"", nullptr, 0, "unknown variable"}));

TEST(HostElements, AnArrayIsWrittenOneElementAtATime) {
  std::string error;
  EXPECT_FALSE(parse_host_element("data_adc_1", &error));
  EXPECT_NE(error.find("data_adc_1[0]"), std::string::npos) << error;
  const auto element = parse_host_element("data_adc_1[1]", &error);
  ASSERT_TRUE(element) << error;
  EXPECT_EQ(host_element_name(*element), "data_adc_1[1]");
}

// --- values -------------------------------------------------------------------------------------

struct ValueCase {
  HostType type;
  const char* text;
  bool accepted;
  std::uint32_t word = 0; // when accepted: the 32-bit representation
  const char* error = ""; // when refused: part of the message
};

class HostValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(HostValues, AreRangeCheckedForTheirType) {
  const ValueCase& c = GetParam();
  std::string error;
  const auto word = parse_host_value(c.type, c.text, &error);
  if (c.accepted) {
    ASSERT_TRUE(word) << error;
    EXPECT_EQ(*word, c.word) << std::hex << *word;
  } else {
    EXPECT_FALSE(word) << std::hex << word.value_or(0);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

constexpr auto kInt = HostType::int32;
constexpr auto kUint = HostType::uint32;
constexpr auto kFloat = HostType::float32;

INSTANTIATE_TEST_SUITE_P(
    Int, HostValues,
    ::testing::Values(ValueCase{kInt, "5", true, 5}, ValueCase{kInt, "-1", true, 0xFFFFFFFF},
                      ValueCase{kInt, "2147483647", true, 0x7FFFFFFF},
                      ValueCase{kInt, "-2147483648", true, 0x80000000},
                      ValueCase{kInt, "0x7fffffff", true, 0x7FFFFFFF},
                      ValueCase{kInt, "2147483648", false, 0, "out of range for int"},
                      ValueCase{kInt, "-2147483649", false, 0, "out of range for int"},
                      ValueCase{kInt, "0x80000000", false, 0, "out of range for int"},
                      ValueCase{kInt, "99999999999999999999", false, 0, "not an integer"},
                      ValueCase{kInt, "1.5", false, 0, "not an integer"},
                      ValueCase{kInt, " 5", false, 0, "not an integer"},
                      ValueCase{kInt, "", false, 0, "not an integer"}));

INSTANTIATE_TEST_SUITE_P(
    Uint, HostValues,
    ::testing::Values(ValueCase{kUint, "4294967295", true, 0xFFFFFFFF},
                      ValueCase{kUint, "0xFFFFFFFF", true, 0xFFFFFFFF},
                      ValueCase{kUint, "-0", true, 0},
                      ValueCase{kUint, "4294967296", false, 0, "out of range for uint32"},
                      ValueCase{kUint, "-1", false, 0, "out of range for uint32"}));

constexpr auto kByte = HostType::uint8;

INSTANTIATE_TEST_SUITE_P(
    Byte, HostValues,
    ::testing::Values(ValueCase{kByte, "255", true, 0xFF}, ValueCase{kByte, "0x00", true, 0},
                      ValueCase{kByte, "256", false, 0, "out of range for uint8 (0 to 255)"},
                      ValueCase{kByte, "-1", false, 0, "out of range for uint8"}));

// Bit patterns from IEEE 754 binary32.
INSTANTIATE_TEST_SUITE_P(
    Float, HostValues,
    ::testing::Values(ValueCase{kFloat, "0.1", true, 0x3DCCCCCD},
                      ValueCase{kFloat, "+2.5", true, 0x40200000},
                      ValueCase{kFloat, "-0", true, 0x80000000},
                      ValueCase{kFloat, "-123", true, 0xC2F60000},
                      // Not a float: rounds to the nearest one, 16777216.
                      ValueCase{kFloat, "16777217", true, 0x4B800000},
                      ValueCase{kFloat, "3.4028235e38", true, 0x7F7FFFFF},
                      ValueCase{kFloat, "1e-45", true, 0x00000001},
                      // Past the midpoint between the largest float and 2^128: infinity.
                      ValueCase{kFloat, "3.4028236e38", false, 0, "out of range for float"},
                      ValueCase{kFloat, "-1e39", false, 0, "out of range for float"},
                      ValueCase{kFloat, "1e-50", false, 0, "out of range for float"},
                      ValueCase{kFloat, "inf", false, 0, "not finite"},
                      ValueCase{kFloat, "nan", false, 0, "not finite"},
                      ValueCase{kFloat, "0x1p3", false, 0, "not a decimal number"},
                      ValueCase{kFloat, "+-1", false, 0, "not a decimal number"},
                      ValueCase{kFloat, "1e", false, 0, "not a decimal number"},
                      ValueCase{kFloat, "1,5", false, 0, "not a decimal number"},
                      ValueCase{kFloat, "", false, 0, "not a decimal number"}));

// The written form of every float must read back, by the C library's own strtof, to the very
// same bits: chosen patterns need nine significant digits, are subnormal, extreme or signed zero.
TEST(HostValueText, FloatsReadBackToTheSameBits) {
  const std::uint32_t patterns[] = {0x3DCCCCCD, 0x3F7FFFFF, 0x3F800001, 0x00000001, 0x00800000,
                                    0x007FFFFF, 0x7F7FFFFF, 0xFF7FFFFF, 0x80000000, 0x00000000,
                                    0x4B7FFFFF, 0x42F9FEB8, 0xC6FFFE00, 0x3EAAAAAB};
  for (const std::uint32_t pattern : patterns) {
    const std::string text = format_host_value(HostType::float32, pattern);
    char* end = nullptr;
    const float back = std::strtof(text.c_str(), &end);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &back, sizeof bits);
    EXPECT_EQ(bits, pattern) << text;
    EXPECT_EQ(*end, '\0') << text;
  }
}

TEST(HostValueText, IntegersAreDecimalInTheirOwnSignedness) {
  EXPECT_EQ(format_host_value(HostType::int32, 0x80000000), "-2147483648");
  EXPECT_EQ(format_host_value(HostType::int32, 0xFFFFFFFF), "-1");
  EXPECT_EQ(format_host_value(HostType::uint32, 0xFFFFFFFF), "4294967295");
}

} // namespace
} // namespace tavrel
