/*
 * Maps each CoreError kind to its command code and display text, and wraps JSON library exceptions
 * as Storage errors. Both switches cover every Kind, so the trailing abort is reached only by a
 * value outside the enum.
 */
#include "core/model/core_error.hpp"

#include <fmt/format.h>

namespace vexa::core {

std::string_view core_error_code(CoreError::Kind kind) {
  switch (kind) {
    case CoreError::Kind::NotConnected: return "notConnected";
    case CoreError::Kind::Validation: return "validation";
    case CoreError::Kind::NotFound: return "notFound";
    case CoreError::Kind::StalePreview: return "stalePreview";
    case CoreError::Kind::Directory: return "directory";
    case CoreError::Kind::Authentication: return "authentication";
    case CoreError::Kind::Storage: return "storage";
    case CoreError::Kind::Unsupported: return "unsupported";
  }
  std::abort();
}

std::string fmt_core_error(const CoreError& error) {
  switch (error.kind()) {
    case CoreError::Kind::NotConnected:
      // The plain form, from not_connected() with no text, gets no trailing colon.
      if (error.text().empty()) return "Not connected to a directory";
      return fmt::format("Not connected to a directory: {}", error.text());
    case CoreError::Kind::Validation: return fmt::format("Validation failed: {}", error.text());
    case CoreError::Kind::NotFound: return fmt::format("Not found: {}", error.text());
    case CoreError::Kind::StalePreview:
      // StalePreview carries no text, so its message is fixed.
      return "The plan changed since the preview was generated. Review the preview again before applying.";
    case CoreError::Kind::Directory: return fmt::format("Directory error: {}", error.text());
    case CoreError::Kind::Authentication: return fmt::format("Authentication failed: {}", error.text());
    case CoreError::Kind::Storage: return fmt::format("Storage error: {}", error.text());
    // Unsupported is shown bare, so its text must already read as a whole message.
    case CoreError::Kind::Unsupported: return error.text();
  }
  std::abort();
}

CoreError storage_error_from_json(const nlohmann::json::exception& error) {
  // The exception's what() becomes the carried text, shown by fmt_core_error after "Storage error:
  // ".
  return CoreError::storage(error.what());
}

}  // namespace vexa::core
