// JSON form of the error body.
#include "dtos/error_response.h"

#include <boost/json.hpp>

namespace corvane::dtos {

std::string ErrorResponse::ToJson() const {
  boost::json::object body;
  if (!Code.empty()) body["code"] = Code;
  body["message"] = Message;
  return boost::json::serialize(body);
}

}  // namespace corvane::dtos
