// Base64 in its four forms; every use names which.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvt::base64 {

enum class Form { Std, StdRaw, Url, UrlRaw };  // Raw: without padding

std::string encode(std::string_view data, Form f = Form::Std);
// None when the text is not valid in that form.
std::optional<std::string> decode(std::string_view text, Form f = Form::Std);

}  // namespace kvt::base64
