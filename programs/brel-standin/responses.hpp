// A request's answer: the data of a success or the error of a failure, and
// the response frame that carries it to the client.
#pragma once

#include <string>

#include "core/result.hpp"
#include "json_fields.hpp"

namespace standin {

// The project's result type (header-only): errors are values.
using kestrun::fail;
using kestrun::Result;

struct RequestError {
  std::string message;
  std::string code;  // the response's "code"; none when empty
};

using Reply = Result<json, RequestError>;

// The string member `key` of a request, else a bad_request error.
Result<std::string, RequestError> string_field(const json& request, const char* key);

// The response frame to request `id` of type `command`.
void respond(const json& id, const std::string& command, const Reply& reply);

}  // namespace standin
