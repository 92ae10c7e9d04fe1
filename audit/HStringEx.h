// Logging of a vector of items that each know how to log themselves.
#pragma once

#include <vector>

#include "platform/HFileLog.h"
#include "platform/HString.h"

// Brackets the items between a begin and an end line that both carry the label and count, so an
// empty vector still logs two lines. T needs a log() callable on a const item.
template <class T>
void log_vector(const HString& label, const std::vector<T>& items) {
  const unsigned size = static_cast<unsigned>(items.size());
  {
    HString line = HFileLog::ins().get(2, "HStringEx", 46);
    line << HString("$$$$$$$$$$$$$$$$$$$$$$$$$$$$$ policy begin ") << label << HString(", size ")
         << HString(size);
    HFileLog::ins().log(line);
  }
  // Counts from 0, so three items are headed 0, 1 and 2.
  int index = 0;
  for (const T& item : items) {
    HString line = HFileLog::ins().get(2, "HStringEx", 50);
    line << label << HString(" :") << HString(index, 10);
    HFileLog::ins().log(line);
    item.log();
    ++index;
  }
  HString line = HFileLog::ins().get(2, "HStringEx", 54);
  line << HString("$$$$$$$$$$$$$$$$$$$$$$$$$$$$$ policy end ") << label << HString(", size ")
       << HString(size);
  HFileLog::ins().log(line);
}
