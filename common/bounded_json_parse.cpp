#include "common/bounded_json_parse.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

// What the parts of a parsed value take (64-bit libstdc++ and glibc's allocator, each block rounded up).
constexpr size_t value_bytes = 32;      // one value, and as much again for the spare room of the array it is in
constexpr size_t container_bytes = 64;  // the map or vector that an object or array value owns
constexpr size_t member_bytes = 80;     // an object member's tree node: its links and its name's string
constexpr size_t string_bytes = 48;     // the string object that a string value owns

// The characters of a string longer than the 15 that fit inside the string object, in a block of their own.
size_t text_bytes(size_t length) { return length > 15 ? length + 17 : 0; }

// Builds the value (or only counts it) from the event parser's events, with an explicit stack. A dropped member or
// element is skipped event by event, so nothing of it is built or counted.
class bounded_builder final : public json::json_sax_t {
public:
    bounded_builder(bool build, size_t max_bytes, const json_member_filter& keep)
        : build_(build), max_bytes_(max_bytes), keep_(keep) {}

    size_t bytes() const { return bytes_; }
    json take() { return std::move(root_); }

    bool null() override { return scalar(nullptr); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t value) override { return scalar(value); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
    bool string(string_t& value) override {
        if (dropped_value_starts()) return true;
        charge(value_bytes + string_bytes + text_bytes(value.size()));
        if (build_) place(json(value));
        return true;
    }
    bool binary(binary_t& value) override {
        if (dropped_value_starts()) return true;
        charge(value_bytes + string_bytes + text_bytes(value.size()));
        if (build_) place(json(json::binary_t(value)));
        return true;
    }
    bool start_object(std::size_t) override { return open(json::value_t::object); }
    bool start_array(std::size_t) override { return open(json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (skipped_levels_ > 0) return true;
        if (keep_ && depth_ == 1 && !keep_(name)) {
            drop_next_ = true;
            return true;
        }
        charge(member_bytes + text_bytes(name.size()));
        // Of two members with one name the later value replaces the earlier, as in the library's own parse.
        if (build_) member_ = &stack_.back()->operator[](name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        if (const auto* parse = dynamic_cast<const json::parse_error*>(&error)) throw *parse;
        if (const auto* range = dynamic_cast<const json::out_of_range*>(&error)) throw *range;
        throw std::runtime_error(error.what());
    }

private:
    // True when the value that starts now is not kept: it lies in a dropped container, it is the value of a dropped
    // member, or it is an element of a top-level array that a filtered parse drops.
    bool dropped_value_starts() {
        if (skipped_levels_ > 0) return true;
        if (drop_next_) {
            drop_next_ = false;
            return true;
        }
        return keep_ && depth_ == 1 && root_is_array_;
    }

    bool scalar(json value) {
        if (dropped_value_starts()) return true;
        charge(value_bytes);
        if (build_) place(std::move(value));
        return true;
    }

    bool open(json::value_t kind) {
        if (dropped_value_starts()) {
            ++skipped_levels_;
            return true;
        }
        if (depth_ == 0) root_is_array_ = kind == json::value_t::array;
        charge(value_bytes + container_bytes);
        if (build_) stack_.push_back(place(json(kind)));
        ++depth_;
        return true;
    }

    bool close() {
        if (skipped_levels_ > 0) {
            --skipped_levels_;
            return true;
        }
        --depth_;
        if (build_) stack_.pop_back();
        return true;
    }

    // Puts a value where the text has it; returns where it now lives. Only the innermost open container grows,
    // so the addresses on the stack stay valid.
    json* place(json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            auto& elements = parent.get_ref<json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    void charge(size_t bytes) {
        bytes_ += bytes;
        if (bytes_ > max_bytes_) throw json_too_large(max_bytes_);
    }

    const bool build_;
    const size_t max_bytes_;
    const json_member_filter& keep_;
    size_t bytes_ = 0;
    json root_;
    std::vector<json*> stack_;  // the open containers being built, innermost last
    json* member_ = nullptr;    // the slot of the object member whose value comes next
    size_t depth_ = 0;          // open containers that are kept
    size_t skipped_levels_ = 0; // open containers inside a dropped value
    bool drop_next_ = false;    // the next value belongs to a dropped member
    bool root_is_array_ = false;
};

}  // namespace

json_member_filter json_members_named(std::initializer_list<std::string_view> names) {
    return [kept = std::vector<std::string>(names.begin(), names.end())](const std::string& name) {
        return std::find(kept.begin(), kept.end(), name) != kept.end();
    };
}

json_too_large::json_too_large(size_t max_bytes)
    : std::runtime_error("the parsed JSON would take more than " + std::to_string(max_bytes) + " bytes"),
      max_bytes_(max_bytes) {}

size_t parsed_json_bytes(std::string_view text, const json_member_filter& keep) {
    bounded_builder counter(false, std::numeric_limits<size_t>::max(), keep);
    json::sax_parse(text, &counter);
    return counter.bytes();
}

json parse_json_within(std::string_view text, size_t max_bytes, const json_member_filter& keep) {
    bounded_builder builder(true, max_bytes, keep);
    json::sax_parse(text, &builder);
    return builder.take();
}
