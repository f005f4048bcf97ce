/*
 * Turns a protobuf answer into JSON text; the JSON printers of both subcommands go through it and
 * differ only in the field-name style they ask for.
 */
#include "call.h"

#include <google/protobuf/util/json_util.h>

namespace corvane::client {

std::string jsonOf(const google::protobuf::Message& message, bool protoNames) {
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  options.preserve_proto_field_names = protoNames;
  std::string text;
  auto status = google::protobuf::util::MessageToJsonString(message, &text, options);
  if (!status.ok()) return "{}";
  return text;
}

}  // namespace corvane::client
