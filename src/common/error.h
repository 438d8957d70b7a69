// Error values with a chain of context messages, and Result<T>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tc {

// An error is a message with an optional cause, itself an error. The chain is
// stored outermost first.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error under a new outer message.
  [[nodiscard]] Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
  }

  // The outermost message.
  const std::string& plain() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // All messages joined by ": ".
  std::string full() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += ": ";
      out += chain_[i];
    }
    return out;
  }
  // Messages below the outermost one, outermost first.
  std::vector<std::string> causes() const {
    return chain_.size() <= 1 ? std::vector<std::string>{}
                              : std::vector<std::string>(chain_.begin() + 1, chain_.end());
  }
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;
};

// "{description} (os error {n})", the form operating-system failures take,
// for an errno value of the C runtime.
Error os_error(int err);
// The same for a code of the system itself: an errno value on Linux, a
// GetLastError() code on Windows (its message from the system, in English
// words such as "Access is denied." that failure rules match).
Error system_os_error(unsigned long code);
// system_os_error of the calling thread's last failure (errno, GetLastError()).
Error last_os_error();

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace tc

// Propagates the error of a Result expression; with a context message that is
// built only when the expression failed.
#define TC_CONCAT_INNER(a, b) a##b
#define TC_CONCAT(a, b) TC_CONCAT_INNER(a, b)

#define TC_TRY(expr)                                                  \
  do {                                                                \
    auto&& tc_try_result_ = (expr);                                   \
    if (!tc_try_result_) return ::tc::fail(std::move(tc_try_result_).error()); \
  } while (0)

#define TC_TRY_CTX(expr, ctx)                                                    \
  do {                                                                           \
    auto&& tc_try_result_ = (expr);                                              \
    if (!tc_try_result_) return ::tc::fail(std::move(tc_try_result_).error().context(ctx)); \
  } while (0)

// Declares `var` from the value of a Result expression, or returns its error.
#define TC_ASSIGN(var, expr) TC_ASSIGN_IMPL(var, expr, TC_CONCAT(tc_assign_, __LINE__), )
#define TC_ASSIGN_CTX(var, expr, ctx) TC_ASSIGN_IMPL(var, expr, TC_CONCAT(tc_assign_, __LINE__), .context(ctx))
#define TC_ASSIGN_IMPL(var, expr, tmp, ctxcall)                              \
  auto tmp = (expr);                                                         \
  if (!tmp) return ::tc::fail(std::move(tmp).error() ctxcall);               \
  var = std::move(*tmp)
