// Parsing of the image's command line. See options.h.
#include "options.h"

#include "semihosting.h"
#include "startup.h"

#include <string.h>

namespace target {

namespace {

// Prints one line with the complaint and the offending word in quotes, then ends the image.
// Because it never returns, the callers below can use their pointers and parsed values straight
// after a check.
[[noreturn]] void refuse(const char* what, const char* word) {
  semihosting::write("tavrel-target: ");
  semihosting::write(what);
  semihosting::write(": '");
  semihosting::write(word);
  semihosting::write("'\n");
  semihosting::exit(kExitBadCommandLine);
}

// A whole number in decimal or 0x hex, with an optional leading '-'; false on anything else or
// on magnitudes above 0xFFFFFFFF.
bool parse_integer(const char* text, bool* negative, uint32_t* magnitude) {
  *negative = *text == '-';
  // The sign is only recorded and the magnitude stays unsigned, so each caller can apply its own
  // range. Hex may carry a sign too: "-0x10" gives negative = true and magnitude 16.
  if (*negative) {
    ++text;
  }
  uint32_t base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  // Catches an empty text, a lone "-" and a bare "0x", which the loop below would otherwise accept
  // as 0.
  if (*text == '\0') {
    return false;
  }
  uint64_t value = 0;
  for (; *text != '\0'; ++text) {
    uint32_t digit;
    if (*text >= '0' && *text <= '9') {
      digit = static_cast<uint32_t>(*text - '0');
    } else if (base == 16 && *text >= 'a' && *text <= 'f') {
      digit = static_cast<uint32_t>(*text - 'a' + 10);
    } else if (base == 16 && *text >= 'A' && *text <= 'F') {
      digit = static_cast<uint32_t>(*text - 'A' + 10);
    } else {
      return false;
    }
    value = value * base + digit;
    // Checked after each digit, so value is at most 0xFFFFFFFF before the next multiplication and
    // 64 bits cannot overflow, however long the text is.
    if (value > 0xFFFFFFFFu) {
      return false;
    }
  }
  *magnitude = static_cast<uint32_t>(value);
  return true;
}

// 0..0xFFFF, or with `signed_codes` also -32768..-1 as its 16-bit two's complement.
bool parse_word(const char* text, bool signed_codes, uint16_t* word) {
  bool negative;
  uint32_t magnitude;
  if (!parse_integer(text, &negative, &magnitude)) {
    return false;
  }
  if (negative) {
    // "-0" is refused along with anything below -32768. An accepted -1 becomes 0x10000 - 1 =
    // 0xFFFF, and -32768 becomes 0x8000.
    if (!signed_codes || magnitude == 0 || magnitude > 32768) {
      return false;
    }
    *word = static_cast<uint16_t>(0x10000u - magnitude);
    return true;
  }
  if (magnitude > 0xFFFF) {
    return false;
  }
  *word = static_cast<uint16_t>(magnitude);
  return true;
}

// A decimal int, -2147483648..2147483647.
bool parse_int(const char* text, int32_t* value) {
  bool negative;
  uint32_t magnitude;
  if (text[0] == '\0' || (text[0] == '-' && text[1] == '\0')) {
    return false;
  }
  // parse_integer would also take a 0x prefix, so this pass lets only decimal digits through to
  // it.
  for (const char* c = text + (text[0] == '-' ? 1 : 0); *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      return false;
    }
  }
  if (!parse_integer(text, &negative, &magnitude)) {
    return false;
  }
  // The negative side reaches one further. For -2147483648 the magnitude is 0x80000000, and 0u -
  // magnitude stays in unsigned arithmetic, where a signed negation of that value would overflow.
  if (negative ? magnitude > 0x80000000u : magnitude > 0x7FFFFFFFu) {
    return false;
  }
  *value = negative ? static_cast<int32_t>(0u - magnitude) : static_cast<int32_t>(magnitude);
  return true;
}

// Turns a time into milliseconds: "2s" gives 2000 and "250ms" gives 250. Signs, fractions and hex
// fail because each character before the unit must be a decimal digit; a zero time is refused at
// the end.
bool parse_duration(const char* text, uint32_t* ms) {
  const size_t length = strlen(text);
  uint32_t scale;
  size_t digits;
  // "ms" is tried first because it ends in 's' as well: with the tests swapped, "5ms" would leave
  // "5m" as its digits and fail.
  if (length > 2 && strcmp(text + length - 2, "ms") == 0) {
    scale = 1;
    digits = length - 2;
  } else if (length > 1 && text[length - 1] == 's') {
    scale = 1000;
    digits = length - 1;
  } else {
    return false;
  }
  uint64_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    if (value * scale > 3600000u) {
      return false; // an hour at most: the tick count then stays far from wrapping
    }
  }
  *ms = static_cast<uint32_t>(value * scale);
  return *ms > 0;
}

// Splits KEY=VALUE in place by overwriting the '='. A refusal about the value puts the '=' back
// first, so that its message shows the whole setting.
void apply_setting(Options& options, char* setting) {
  char* equals = strchr(setting, '=');
  if (equals == nullptr) {
    refuse("--set needs KEY=VALUE", setting);
  }
  *equals = '\0';
  const char* key = setting;
  const char* value = equals + 1;
  struct Key {
    const char* name;
    bool signed_codes;
    uint16_t Options::*field;
  };
  // Each row ties a key to the Options field it fills, and the flag lets only the converter codes
  // be negative. A new 16-bit key needs a row here and its name in the refusal below.
  static const Key keys[] = {
      {"adc1.code", true, &Options::adc1_code},
      {"adc2.code", true, &Options::adc2_code},
      {"hdc1010.temperature_raw", false, &Options::temperature_raw},
      {"hdc1010.humidity_raw", false, &Options::humidity_raw},
      {"opt3001.result_raw", false, &Options::light_result_raw},
  };
  if (strcmp(key, "kernel.heap_bytes") == 0) {
    bool negative;
    uint32_t bytes;
    if (!parse_integer(value, &negative, &bytes) || negative || bytes > 55832) {
      *equals = '=';
      refuse("value must be 0..55832", setting);
    }
    options.heap_bytes = bytes;
    return;
  }
  for (const Key& candidate : keys) {
    if (strcmp(candidate.name, key) == 0) {
      if (!parse_word(value, candidate.signed_codes, &(options.*candidate.field))) {
        *equals = '=';
        refuse(candidate.signed_codes ? "value must be 0..0xFFFF or -32768..-1"
                                      : "value must be 0..0xFFFF",
               setting);
      }
      return;
    }
  }
  refuse("unknown setting (adc1.code, adc2.code, hdc1010.temperature_raw, "
         "hdc1010.humidity_raw, opt3001.result_raw, kernel.heap_bytes)",
         key);
}

// TIME:KEY=VALUE, KEY a converter's code.
void apply_change(Options& options, char* text) {
  // The first ':' and the first '=' cut the text into three strings: "1s:adc1.code=5" becomes
  // "1s", "adc1.code" and "5".
  char* colon = strchr(text, ':');
  char* equals = strchr(text, '=');
  if (colon == nullptr || equals == nullptr || equals < colon) {
    refuse("--change needs TIME:KEY=VALUE", text);
  }
  *colon = '\0';
  *equals = '\0';
  models::Change change{};
  if (!parse_duration(text, &change.at_ms)) {
    refuse("--change needs a time of a whole number of ms or s, at most an hour", text);
  }
  const char* key = colon + 1;
  if (strcmp(key, "adc1.code") == 0) {
    change.converter = 1;
  } else if (strcmp(key, "adc2.code") == 0) {
    change.converter = 2;
  } else {
    refuse("--change takes adc1.code or adc2.code", key);
  }
  if (!parse_word(equals + 1, true, &change.code)) {
    refuse("--change: value must be 0..0xFFFF or -32768..-1", equals + 1);
  }
  // Has to come before the store below, since options.changes holds exactly kMaxChanges entries.
  if (options.change_count == models::kMaxChanges) {
    refuse("at most 16 --change options", key);
  }
  // Comparing with the last entry is enough to keep the whole list in order. Equal times are
  // accepted and stay in command line order.
  if (options.change_count > 0 && options.changes[options.change_count - 1].at_ms > change.at_ms) {
    refuse("--change times must not decrease", text);
  }
  options.changes[options.change_count++] = change;
}

// read_options keeps its words as pointers into this buffer, and the parsers cut it up in place.
// Options holds numbers only, so nothing it returns points here.
char g_command_line[512];

} // namespace

// Starts from the defaults in Options and lets each word change them, so a false result from
// command_line leaves them all standing. Repeated options overwrite the earlier value, except
// --change, which appends.
Options read_options() {
  Options options;
  if (!semihosting::command_line(g_command_line, sizeof g_command_line)) {
    return options;
  }
  char* words[64];
  int count = 0;
  for (char* cursor = g_command_line; *cursor != '\0';) {
    // Turning the spaces into terminators is what ends the previous word. The last word ends at
    // the buffer's own terminator.
    while (*cursor == ' ') {
      *cursor++ = '\0';
    }
    if (*cursor == '\0') {
      break;
    }
    // The image's name takes one of the 64 places. The text from cursor on is not cut yet, so the
    // message shows the rest of the line.
    if (count == 64) {
      refuse("too many words", cursor);
    }
    words[count++] = cursor;
    while (*cursor != '\0' && *cursor != ' ') {
      ++cursor;
    }
  }
  // words[0] is the image's name.
  for (int i = 1; i < count; ++i) {
    const char* word = words[i];
    if (strcmp(word, "--print-edges") == 0) {
      options.print_edges = true;
    } else if (strcmp(word, "--duration") == 0 || strcmp(word, "--set") == 0 ||
               strcmp(word, "--sps-samples") == 0 || strcmp(word, "--trace-i2c") == 0 ||
               strcmp(word, "--change") == 0) {
      if (i + 1 == count) {
        refuse("option needs a value", word);
      }
      // The next word is the value whatever it looks like: in "--set --print-edges" the second
      // word goes to apply_setting, which refuses it for want of an '='.
      char* value = words[++i];
      if (strcmp(word, "--duration") == 0) {
        if (!parse_duration(value, &options.duration_ms)) {
          refuse("--duration needs a whole number of ms or s, at most an hour", value);
        }
      } else if (strcmp(word, "--change") == 0) {
        apply_change(options, value);
      } else if (strcmp(word, "--trace-i2c") == 0) {
        int32_t transactions;
        if (!parse_int(value, &transactions) || transactions < 0) {
          refuse("--trace-i2c needs a count of transactions", value);
        }
        options.trace_i2c = static_cast<uint32_t>(transactions);
      } else if (strcmp(word, "--sps-samples") == 0) {
        if (!parse_int(value, &options.sps_samples)) {
          refuse("--sps-samples needs a decimal int", value);
        }
        // Tells an explicit 0 from the default 0.
        options.sps_given = true;
      } else {
        apply_setting(options, value);
      }
    } else {
      refuse("unknown option", word);
    }
  }
  return options;
}

} // namespace target
