// The outcome of an operation that can fail, returned rather than kept in
// process-wide state: success, or the error number and the message that
// describe the failure; damage found in a B*-tree also says which tree and
// which node it is in.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quivane {

class [[nodiscard]] Status {
   public:
    // Success.
    Status() = default;

    // A failure: message is a constant text (never freed or formatted), or
    // null when the error number alone describes the failure; error may be 0
    // when the message alone does.
    static Status failure(const char* message, int error) {
        Status s;
        s.failed_ = true;
        s.message_ = message;
        s.error_ = error;
        return s;
    }
    // A failure whose message is made for the case (it names a file, a
    // byte, a line): the text is kept with the Status and its copies.
    static Status made_failure(std::string message, int error) {
        Status s = failure(nullptr, error);
        s.made_ = true;
        s.text_ = std::move(message);
        return s;
    }
    // Damage found on the medium.
    static Status damage(const char* message) { return failure(message, EIO); }

    // The same failure, found in node `node` of `tree` ("catalog tree").
    Status at(const char* tree, uint32_t node) const {
        Status s = *this;
        s.tree_ = tree;
        s.node_ = node;
        return s;
    }

    // The same failure told by its message alone, when it has one: the
    // error number dropped.
    Status message_alone() const {
        Status s = *this;
        if (s.message()) s.error_ = 0;
        return s;
    }

    bool ok() const { return !failed_; }
    int error() const { return error_; }
    const char* message() const { return made_ ? text_.c_str() : message_; }
    // Where the damage is: the tree (null when not in one) and its node.
    const char* tree() const { return tree_; }
    uint32_t node() const { return node_; }

    // The message followed by where the damage is:
    // "b*-tree record too short (catalog tree, node 12)"; the message alone
    // when it carries no place, "" when there is no message.
    std::string located_message() const {
        std::string text = message() ? message() : "";
        if (message() && tree_)
            text += " (" + std::string(tree_) + ", node " + std::to_string(node_) + ")";
        return text;
    }

   private:
    bool failed_ = false;
    int error_ = 0;
    const char* message_ = nullptr;
    const char* tree_ = nullptr;
    uint32_t node_ = 0;
    bool made_ = false;  // the message is text_, not message_
    std::string text_;
};

// A value, or the failure that kept the operation from giving one.
template <typename T>
class [[nodiscard]] Result {
   public:
    Result(T value) : value_(std::move(value)) {}
    // status must be a failure: a success without a value is turned into
    // one, so that no caller ever takes a missing value for a result.
    Result(Status status)
        : status_(status.ok() ? Status::failure("operation gave no result", EINVAL) : status) {}

    bool ok() const { return status_.ok(); }
    const Status& status() const { return status_; }

    // The value; only when ok().
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

   private:
    Status status_;
    std::optional<T> value_;
};

}  // namespace quivane
