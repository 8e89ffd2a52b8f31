// parse_request_body (request_body.h): the JSON library's event parser building an ordered value with an explicit
// stack, in time linear in the body. Neither of the library's own ways fits a client's body: its parse callback
// (which could drop members and feed the meter) searches a container for a dropped element each time one of its
// container elements ends, so an array of many objects costs time in the square of its length; and an ordered object
// finds a member's place by a search of the members already there, so one object of very many members does too.
// Here an open object with more than a few members finds them through an index of their names instead.
#include "server/request_body.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json_text_scan.h"

using nlohmann::ordered_json;

namespace {

// Bodies from this size on are measured before they are parsed (prompt_measure_floor).
constexpr size_t measured_before_parse_bytes = size_t{1} << 20;

// Members an open object holds before its names are indexed; below this a search of them is as quick.
constexpr size_t indexed_members = 8;

using object_members = ordered_json::object_t;

// The name of the member at `i` (the ordered map's own operator[] takes names).
const std::string& name_at(const object_members& members, size_t i) { return members.begin()[i].first; }

// The positions of an object's members, found by name. Holds positions rather than names: the object's vector moves
// its strings when it grows.
class member_index {
public:
    explicit member_index(const object_members& members)
        : positions_(members.size() * 2, by_name{&members}, same_name{&members}) {
        for (size_t i = 0; i < members.size(); ++i) positions_.insert(i);
    }

    // Indexes the member just appended at the end of the object, unless one of its name is there already: then
    // returns that one's position (the caller drops the new one).
    size_t add_last(const object_members& members) {
        return *positions_.insert(members.size() - 1).first;
    }

private:
    struct by_name {
        const object_members* members;
        size_t operator()(size_t i) const { return std::hash<std::string_view>{}(name_at(*members, i)); }
    };
    struct same_name {
        const object_members* members;
        bool operator()(size_t a, size_t b) const { return name_at(*members, a) == name_at(*members, b); }
    };
    std::unordered_set<size_t, by_name, same_name> positions_;
};

// Builds the body's value from the event parser's events. Of the top-level object only the members named in `keys`
// are built; a dropped member is skipped event by event. The events inside a kept prompt member go to the meter with
// the depths the library's parse callback gives them (the open containers around the event), and the parse stops
// once the meter passes the budget.
class request_body_builder final : public ordered_json::json_sax_t {
public:
    request_body_builder(std::initializer_list<const char*> keys, prompt_meter* meter) : keys_(keys), meter_(meter) {}

    ordered_json take() { return std::move(root_); }

    bool null() override { return scalar(nullptr); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t value) override { return scalar(value); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
    bool string(string_t& value) override {
        if (dropped_value_starts()) return true;
        if (metered()) {
            meter_->text(value);
            check_meter();
        }
        place(ordered_json(value));
        return true;
    }
    bool binary(binary_t& value) override {
        if (dropped_value_starts()) return true;
        if (metered()) {
            meter_->scalar();
            check_meter();
        }
        place(ordered_json(ordered_json::binary_t(value)));
        return true;
    }
    bool start_object(std::size_t) override { return open(ordered_json::value_t::object); }
    bool start_array(std::size_t) override { return open(ordered_json::value_t::array); }
    bool end_object() override { return close(true); }
    bool end_array() override { return close(false); }
    bool key(string_t& name) override {
        if (skipped_levels_ > 0) return true;
        if (stack_.size() == 1) {
            const bool kept = std::any_of(keys_.begin(), keys_.end(), [&](const char* k) { return name == k; });
            in_prompt_member_ = kept && meter_ != nullptr && is_prompt_member(name);
            if (!kept) {
                drop_next_ = true;
                return true;
            }
        }
        if (metered()) {
            meter_->key(depth(), name);
            check_meter();
        }
        member_ = &member_slot(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        if (const auto* parse = dynamic_cast<const ordered_json::parse_error*>(&error)) throw *parse;
        if (const auto* range = dynamic_cast<const ordered_json::out_of_range*>(&error)) throw *range;
        throw std::runtime_error(error.what());
    }

private:
    struct open_container {
        ordered_json* value;
        std::unique_ptr<member_index> index;  // an object's, once it has more than a few members
    };

    int depth() const { return int(stack_.size()); }
    bool metered() const { return in_prompt_member_ && !stack_.empty(); }
    void check_meter() const {
        if (meter_->working_bytes() > prompt_working_limit) throw prompt_too_large();
    }

    // True when the value that starts now is not kept: it lies in a dropped member's value, or it is one.
    bool dropped_value_starts() {
        if (skipped_levels_ > 0) return true;
        return std::exchange(drop_next_, false);
    }

    bool scalar(ordered_json value) {
        if (dropped_value_starts()) return true;
        if (metered()) {
            meter_->scalar();
            check_meter();
        }
        place(std::move(value));
        return true;
    }

    bool open(ordered_json::value_t kind) {
        if (dropped_value_starts()) {
            ++skipped_levels_;
            return true;
        }
        if (metered()) {
            meter_->open(depth(), kind == ordered_json::value_t::object);
            check_meter();
        }
        stack_.push_back({place(ordered_json(kind)), nullptr});
        return true;
    }

    bool close(bool object) {
        if (skipped_levels_ > 0) {
            --skipped_levels_;
            return true;
        }
        stack_.pop_back();
        if (metered()) meter_->close(depth(), object);
        return true;
    }

    // The value of the innermost open object's member `name`: a new member at the end, or the one of that name
    // already there (of duplicate members the later value wins, in the earlier one's place, as in the library's parse).
    ordered_json& member_slot(const std::string& name) {
        open_container& open = stack_.back();
        object_members& members = open.value->get_ref<ordered_json::object_t&>();
        if (open.index == nullptr) {
            for (auto& member : members)
                if (member.first == name) return member.second;
            members.emplace_back(name, nullptr);
            if (members.size() > indexed_members) open.index = std::make_unique<member_index>(members);
            return members.back().second;
        }
        members.emplace_back(name, nullptr);
        const size_t at = open.index->add_last(members);
        if (at != members.size() - 1) members.pop_back();
        return members.begin()[at].second;
    }

    // Puts a value where the text has it; returns where it now lives. Only the innermost open container grows, so
    // the addresses on the stack stay valid.
    ordered_json* place(ordered_json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        ordered_json& parent = *stack_.back().value;
        if (parent.is_array()) {
            auto& elements = parent.get_ref<ordered_json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    const std::initializer_list<const char*> keys_;
    prompt_meter* const meter_;
    ordered_json root_;
    std::vector<open_container> stack_;  // the open containers being built, innermost last
    ordered_json* member_ = nullptr;     // the slot of the object member whose value comes next
    size_t skipped_levels_ = 0;          // open containers inside a dropped member's value
    bool drop_next_ = false;             // the next value is a dropped member's
    bool in_prompt_member_ = false;      // the top-level member being built goes into the prompt
};

}  // namespace

ordered_json parse_request_body(const std::string& text, std::initializer_list<const char*> keys,
                                prompt_meter* meter) {
    // A large body whose prompt is surely past the working limit is refused before the parse copies its strings.
    if (meter != nullptr && text.size() >= measured_before_parse_bytes &&
        scan_json_text(text, "", SIZE_MAX).accepted && prompt_measure_floor(text, keys) > prompt_working_limit)
        throw prompt_too_large();
    request_body_builder builder(keys, meter);
    ordered_json::sax_parse(text, &builder);
    return builder.take();
}
