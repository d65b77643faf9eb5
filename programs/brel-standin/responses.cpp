/*
 * Reads string parameters and builds response frames; a failed string_field converts into the
 * error half of a Reply, which respond writes out.
 */
#include "responses.hpp"

#include "output.hpp"

namespace standin {

Result<std::string, RequestError> string_field(const json& request, const char* key) {
  // contains comes first: operator[] on a const json must not be given an absent key.
  if (!request.contains(key) || !request[key].is_string()) {
    return fail(RequestError{std::string("missing string parameter `") + key + "`", "bad_request"});
  }
  return request[key].get<std::string>();
}

void respond(const json& id, const std::string& command, const Reply& reply) {
  json r;
  r["type"] = "response";
  r["id"] = id;
  r["command"] = command;
  r["success"] = reply.has_value();
  // A failure still carries `data`, as null.
  r["data"] = reply.has_value() ? *reply : json(nullptr);
  if (!reply.has_value()) {
    r["error"] = reply.error().message;
    if (!reply.error().code.empty()) r["code"] = reply.error().code;
  }
  output.frame(r);
}

}  // namespace standin
