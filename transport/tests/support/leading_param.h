// A parameterized case's leading parameter (the progress mode, the provider)
// whether the case has that one alone or a tuple that starts with it, so one
// fixture serves both kinds of case.
#pragma once

#include <tuple>

namespace cvt_test {

template <typename Leading>
const Leading& leading_param(const Leading& param) {
  return param;
}

template <typename Leading, typename... Rest>
const Leading& leading_param(const std::tuple<Leading, Rest...>& param) {
  return std::get<0>(param);
}

}  // namespace cvt_test
