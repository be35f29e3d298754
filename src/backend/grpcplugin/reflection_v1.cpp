/*
 * Answers a stream of reflection requests one at a time, looking descriptors up in the generated
 * pool. The service list is the exception: it is what the constructor was given, so a service
 * missing there stays unlisted even if its descriptors are found. Failed lookups become error
 * responses inside the stream, which then goes on with the next request.
 */
#include "backend/grpcplugin/reflection_v1.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>

namespace grpcplugin {

namespace {

namespace pb = google::protobuf;
using grpc::reflection::v1::ServerReflectionRequest;
using grpc::reflection::v1::ServerReflectionResponse;

// Adds file and, transitively, its dependencies (each once).
void addFile(const pb::FileDescriptor* file, std::set<std::string>& seen, ServerReflectionResponse& resp) {
  // Marking the name before descending keeps shared imports single: if a imports b and c, and both
  // import d, the response holds four files, with d reached through b.
  if (!file || !seen.insert(file->name()).second) return;
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  resp.mutable_file_descriptor_response()->add_file_descriptor_proto(proto.SerializeAsString());
  for (int i = 0; i < file->dependency_count(); i++) addFile(file->dependency(i), seen, resp);
}

// The error shares a oneof with the other answers, so setting it replaces any answer already in
// resp.
void notFound(ServerReflectionResponse& resp, const std::string& what) {
  auto* e = resp.mutable_error_response();
  e->set_error_code(static_cast<int>(grpc::StatusCode::NOT_FOUND));
  e->set_error_message(what + " not found");
}

}  // namespace

grpc::Status ReflectionV1Service::ServerReflectionInfo(
    grpc::ServerContext*, grpc::ServerReaderWriter<ServerReflectionResponse, ServerReflectionRequest>* stream) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  ServerReflectionRequest req;
  // Read returns false once the client has finished sending or the call is cancelled, which is the
  // normal way out.
  while (stream->Read(&req)) {
    ServerReflectionResponse resp;
    // Host and request are echoed so that the client can match the response to its question.
    resp.set_valid_host(req.host());
    *resp.mutable_original_request() = req;
    // Fresh for each request: a file sent for an earlier request is sent again.
    std::set<std::string> seen;
    switch (req.message_request_case()) {
      case ServerReflectionRequest::kListServices:
        for (const auto& s : services_) resp.mutable_list_services_response()->add_service()->set_name(s);
        break;
      case ServerReflectionRequest::kFileByFilename: {
        const auto* f = pool->FindFileByName(req.file_by_filename());
        f ? addFile(f, seen, resp) : notFound(resp, "file");
        break;
      }
      case ServerReflectionRequest::kFileContainingSymbol: {
        const auto* f = pool->FindFileContainingSymbol(req.file_containing_symbol());
        f ? addFile(f, seen, resp) : notFound(resp, "symbol");
        break;
      }
      case ServerReflectionRequest::kFileContainingExtension: {
        const auto& ext = req.file_containing_extension();
        const auto* type = pool->FindMessageTypeByName(ext.containing_type());
        // Extension numbers are unique only within the type they extend, so the type is looked up
        // first; an unknown type counts as an unknown extension.
        const auto* field = type ? pool->FindExtensionByNumber(type, ext.extension_number()) : nullptr;
        field ? addFile(field->file(), seen, resp) : notFound(resp, "extension");
        break;
      }
      case ServerReflectionRequest::kAllExtensionNumbersOfType: {
        const auto* type = pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
        if (!type) {
          notFound(resp, "type");
          break;
        }
        std::vector<const pb::FieldDescriptor*> exts;
        // A known type without extensions is not an error: it is answered with its name and an
        // empty number list.
        pool->FindAllExtensions(type, &exts);
        auto* out = resp.mutable_all_extension_numbers_response();
        out->set_base_type_name(type->full_name());
        for (const auto* e : exts) out->add_extension_number(e->number());
        break;
      }
      // Also reached when the request has none of its alternatives set.
      default: {
        auto* e = resp.mutable_error_response();
        e->set_error_code(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
        e->set_error_message("request type not supported");
      }
    }
    // Write returns false when the stream is broken, so further reading would be pointless.
    if (!stream->Write(resp)) break;
  }
  return grpc::Status::OK;
}

}  // namespace grpcplugin
