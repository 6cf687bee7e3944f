// ApiError is a refusal the server sends as an ErrorResponse with an HTTP status.
#pragma once

#include <expected>
#include <string>

namespace qmr::coord {

struct ApiError {
  int status = 500;
  std::string code;
  std::string message;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

inline std::unexpected<ApiError> Refuse(int status, std::string code, std::string message) {
  return std::unexpected<ApiError>(ApiError{status, std::move(code), std::move(message)});
}

}  // namespace qmr::coord
