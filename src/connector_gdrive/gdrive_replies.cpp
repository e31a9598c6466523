/*
 * Turns response bodies of the Google Drive connector into typed records. Each reader only picks
 * the record type for json::read, which checks the body against that record's json_fields, so what
 * is accepted is settled there.
 */
#include "connector_gdrive/gdrive_replies.h"

namespace kestro::connector_gdrive {

Result<TokenResponse> deserialize_token_response(std::string_view body) { return json::read<TokenResponse>(body); }

Result<AuthUrlResponse> deserialize_auth_url_response(std::string_view body) {
  return json::read<AuthUrlResponse>(body);
}

Result<StatusResponse> deserialize_status_response(std::string_view body) { return json::read<StatusResponse>(body); }

Result<FolderResponse> deserialize_folder_response(std::string_view body) { return json::read<FolderResponse>(body); }

Result<FileListResponse> deserialize_file_list_response(std::string_view body) {
  return json::read<FileListResponse>(body);
}

}  // namespace kestro::connector_gdrive
