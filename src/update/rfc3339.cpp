/*
 * Checks a date-time text in one left-to-right pass and hands back no parsed value, only success
 * or the first error. A Reader holds the text and a position; check_rfc3339 asks it for
 * fixed-width digit runs and separators in grammar order. The month is checked before the day,
 * because the day's upper bound depends on year and month.
 */
#include "update/rfc3339.hpp"
#include "update/wire.hpp"

#include <string>

namespace tarvix::update {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}

  // Exactly `count` digits as a number, or -1.
  int digits(std::size_t count) {
    // The position never passes the size, so the subtraction cannot wrap. A -1 leaves the position
    // where it was, so a caller may probe for a digit.
    if (m_text.size() - m_pos < count) return -1;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = m_text[m_pos + i];
      if (c < '0' || c > '9') return -1;
      value = value * 10 + (c - '0');
    }
    m_pos += count;
    return value;
  }
  bool take(char c) {
    if (m_pos < m_text.size() && m_text[m_pos] == c) {
      ++m_pos;
      return true;
    }
    return false;
  }
  bool take_either(char a, char b) { return take(a) || take(b); }
  bool at_end() const { return m_pos == m_text.size(); }

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1 to 12, as it indexes the table. 2024-02 gives 29, 1900-02 gives 28.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

}  // namespace

Result<void> check_rfc3339(std::string_view text) {
  Reader r(text);
  const auto invalid = [] { return fail("input contains invalid characters"); };

  // full-date = date-fullyear "-" date-month "-" date-mday
  const int year = r.digits(4);
  if (year < 0 || !r.take('-')) return invalid();
  const int month = r.digits(2);
  if (month < 1 || month > 12) return fail("month out of range");
  if (!r.take('-')) return invalid();
  const int day = r.digits(2);
  if (day < 1 || day > days_in_month(year, month)) return fail("day out of range");
  if (!r.take_either('T', 't')) return invalid();

  // partial-time = time-hour ":" time-minute ":" time-second [time-secfrac]
  const int hour = r.digits(2);
  if (hour < 0 || hour > 23) return fail("hour out of range");
  if (!r.take(':')) return invalid();
  const int minute = r.digits(2);
  if (minute < 0 || minute > 59) return fail("minute out of range");
  if (!r.take(':')) return invalid();
  const int second = r.digits(2);
  if (second < 0 || second > 60) return fail("second out of range");  // 60: leap second
  if (r.take('.')) {
    if (r.digits(1) < 0) return invalid();
    // One digit at a time, so a long fraction cannot overflow an int; the read that fails consumes
    // nothing and leaves the offset's first character.
    while (r.digits(1) >= 0) {
    }
  }

  // time-offset = "Z" / time-numoffset
  if (r.take_either('Z', 'z')) {
  } else if (r.take('+') || r.take('-')) {
    const int offset_hour = r.digits(2);
    if (offset_hour < 0 || offset_hour > 23) return fail("offset hour out of range");
    if (!r.take(':')) return invalid();
    const int offset_minute = r.digits(2);
    if (offset_minute < 0 || offset_minute > 59) return fail("offset minute out of range");
  } else {
    // Text that stops after the time, as 2026-01-31T12:00:00, gets a different error from a wrong
    // character there.
    return r.at_end() ? fail("premature end of input") : invalid();
  }
  if (!r.at_end()) return fail("trailing input");
  return {};
}

}  // namespace tarvix::update
