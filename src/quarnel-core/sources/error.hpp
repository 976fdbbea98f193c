#pragma once
// The shape every source gives a failure: an object whose only key is "error".
#include <string>
#include <utility>

#include "quarnel-base/json.hpp"

namespace quarnel_core::sources {

using quarnel_base::Json;

inline Json error_object(std::string text) {
  Json e = Json::object();
  e["error"] = std::move(text);
  return e;
}

}  // namespace quarnel_core::sources
