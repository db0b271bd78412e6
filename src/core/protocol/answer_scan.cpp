#include "core/protocol/answer_scan.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>

#include "core/json/value_builder.hpp"

namespace pelorin::protocol {
namespace {

namespace bj = boost::json;
using bj::error_code;
using json::detail::Builder;

// Larger texts take the full reading, which gives their memory back as it
// goes.
constexpr std::size_t kScannedBelow = 64 * 1024;

// The member whose value comes next: one of the envelope's (the object at
// depth 1), one of the GraphQL response's (depth 2), or another.
enum class Member : std::uint8_t {
  kOther,
  kType,
  kRequestId,
  kResponse,
  kError,
  kData,
  kErrors,
  kExtensions,
};

Member member_named(int depth, std::string_view key) {
  if (depth == 1) {
    if (key == "type") return Member::kType;
    if (key == "request_id") return Member::kRequestId;
    if (key == "data") return Member::kResponse;
    if (key == "error") return Member::kError;
  } else if (key == "data") {
    return Member::kData;
  } else if (key == "errors") {
    return Member::kErrors;
  } else if (key == "extensions") {
    return Member::kExtensions;
  }
  return Member::kOther;
}

// The parser's handler. Declines (stops the parse) at the first thing the
// full reading would refuse or read otherwise; passes the response's data
// to a value builder; skips other members.
class AnswerScan : public json::detail::Limits {
 public:
  // The answer, if the whole text was read and nothing declined.
  std::optional<RawMessageFromGateway> answer() && {
    if (declined_ || !seen(Member::kType) || !seen(Member::kRequestId)) return std::nullopt;
    RawMessageFromGateway::GraphQLResponse answer;
    answer.request_id = request_id_;
    if (has_response_) {
      graphql::RawOperationResponse response;
      response.data = std::move(data_);
      answer.data = std::move(response);
    }
    answer.error = std::move(error_);
    return RawMessageFromGateway{std::move(answer)};
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (building()) return nest(builder_->on_object_begin(ec));
    if (skipping_ > 0) return ++skipping_, true;
    if (depth_ == 0) return depth_ = 1, true;
    switch (member_) {
      case Member::kOther:
        return skipping_ = 1, true;
      case Member::kResponse:
        has_response_ = true;
        return depth_ = 2, true;
      case Member::kData:
        start_building();
        return nest(builder_->on_object_begin(ec));
      default:
        return decline(ec);
    }
  }
  bool on_object_end(std::size_t n, error_code& ec) {
    if (building()) return unnest(builder_->on_object_end(n, ec));
    if (skipping_ > 0) return --skipping_, true;
    --depth_;
    return true;
  }
  bool on_array_begin(error_code& ec) {
    if (building()) return nest(builder_->on_array_begin(ec));
    if (skipping_ > 0) return ++skipping_, true;
    if (depth_ == 0) return decline(ec);
    switch (member_) {
      case Member::kOther:
        return skipping_ = 1, true;
      case Member::kData:
        start_building();
        return nest(builder_->on_array_begin(ec));
      default:
        return decline(ec);
    }
  }
  bool on_array_end(std::size_t n, error_code& ec) {
    if (building()) return unnest(builder_->on_array_end(n, ec));
    --skipping_;
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t n, error_code& ec) {
    if (building()) return builder_->on_key_part(s, n, ec);
    if (skipping_ > 0) return true;
    return decline(ec);  // an escaped key: the full reading's
  }
  bool on_key(bj::string_view s, std::size_t n, error_code& ec) {
    if (building()) return builder_->on_key(s, n, ec);
    if (skipping_ > 0) return true;
    member_ = member_named(depth_, std::string_view(s.data(), s.size()));
    if (member_ == Member::kOther) return true;
    // A member of the record given twice fails the full reading.
    if (seen(member_)) return decline(ec);
    seen_ |= bit(member_);
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t n, error_code& ec) {
    if (building()) return builder_->on_string_part(s, n, ec);
    if (skipping_ > 0 || member_ == Member::kOther) return true;
    return decline(ec);  // escaped: the full reading's
  }
  bool on_string(bj::string_view s, std::size_t n, error_code& ec) {
    if (building()) return builder_->on_string(s, n, ec);
    if (skipping_ > 0) return true;
    switch (member_) {
      case Member::kOther:
        return true;
      case Member::kType:
        return std::string_view(s.data(), s.size()) == kResponseType || decline(ec);
      case Member::kError:
        error_.emplace(s.data(), s.size());
        return true;
      case Member::kData:
        start_building();
        return scalar(builder_->on_string(s, n, ec));
      default:
        return decline(ec);
    }
  }
  bool on_number_part(bj::string_view s, error_code& ec) {
    return building() ? builder_->on_number_part(s, ec) : true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, error_code& ec) {
    if (building()) return builder_->on_int64(i, s, ec);
    if (skipping_ > 0) return true;
    switch (member_) {
      case Member::kOther:
        return true;
      case Member::kRequestId:
        if (i < 0) return decline(ec);
        request_id_ = static_cast<std::uint64_t>(i);
        return true;
      case Member::kData:
        start_building();
        return scalar(builder_->on_int64(i, s, ec));
      default:
        return decline(ec);
    }
  }
  bool on_uint64(std::uint64_t u, bj::string_view s, error_code& ec) {
    if (building()) return builder_->on_uint64(u, s, ec);
    if (skipping_ > 0) return true;
    switch (member_) {
      case Member::kOther:
        return true;
      case Member::kRequestId:
        request_id_ = u;
        return true;
      case Member::kData:
        start_building();
        return scalar(builder_->on_uint64(u, s, ec));
      default:
        return decline(ec);
    }
  }
  bool on_double(double d, bj::string_view s, error_code& ec) {
    if (building()) return builder_->on_double(d, s, ec);
    if (skipping_ > 0 || member_ == Member::kOther) return true;
    if (member_ != Member::kData) return decline(ec);
    start_building();
    return scalar(builder_->on_double(d, s, ec));
  }
  bool on_bool(bool b, error_code& ec) {
    if (building()) return builder_->on_bool(b, ec);
    if (skipping_ > 0 || member_ == Member::kOther) return true;
    if (member_ != Member::kData) return decline(ec);
    start_building();
    return scalar(builder_->on_bool(b, ec));
  }
  bool on_null(error_code& ec) {
    if (building()) return builder_->on_null(ec);
    if (skipping_ > 0) return true;
    // Null reads as absent for every optional member; the tag and the
    // identifier are required.
    if (member_ == Member::kType || member_ == Member::kRequestId) return decline(ec);
    return true;
  }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

 private:
  static constexpr unsigned bit(Member m) { return 1u << static_cast<unsigned>(m); }
  bool seen(Member m) const { return (seen_ & bit(m)) != 0; }

  bool decline(error_code& ec) {
    declined_ = true;
    ec = bj::error::syntax;  // stops the parse; the reason is not read
    return false;
  }

  // The response's data: made by the full reading's own builder, so that
  // it is the same value, repeated keys recorded alike.
  bool building() const { return builder_.has_value(); }
  void start_building() { builder_.emplace(json::detail::new_document_storage(), nullptr, nullptr); }
  bool nest(bool ok) {
    ++nesting_;
    return ok;
  }
  bool unnest(bool ok) {
    if (--nesting_ == 0) finish_building();
    return ok;
  }
  bool scalar(bool ok) {
    finish_building();
    return ok;
  }
  void finish_building() {
    data_.emplace(builder_->release());
    builder_.reset();
  }

  int depth_ = 0;          // 1 in the envelope, 2 in the GraphQL response
  int skipping_ = 0;       // depth inside a member that is not read
  int nesting_ = 0;        // depth inside the data being built
  Member member_ = Member::kOther;
  unsigned seen_ = 0;      // the record's members met, by depth
  bool declined_ = false;
  bool has_response_ = false;
  std::uint64_t request_id_ = 0;
  std::optional<std::string> error_;
  std::optional<bj::value> data_;
  std::optional<Builder> builder_;
};

}  // namespace

std::optional<RawMessageFromGateway> scan_answer(std::string_view text) {
  if (text.size() >= kScannedBelow) return std::nullopt;
  try {
    bj::basic_parser<AnswerScan> parser(json::detail::parse_options());
    error_code ec;
    const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || consumed < text.size()) return std::nullopt;
    return std::move(parser.handler()).answer();
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory, say: the full reading's to report
  }
}

}  // namespace pelorin::protocol
