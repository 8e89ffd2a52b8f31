// The pack reader: manifest.json, core.gguf and the checks that make a downloaded pack safe to use.
#include "engine/pack/gguf_keys.h"
#include "engine/pack/model.h"
#include "engine/pack/pack_layout.h"
#include "engine/pack/tensor_checks.h"
#include "platform/files.h"
#include "platform/virtual_memory.h"

#include <ggml.h>
#include <gguf.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Upper bound on manifest.json, 64 MB; read_manifest refuses a larger file before allocating its
// buffer.
constexpr size_t max_manifest_bytes = 64u << 20;

std::string join(const std::string& folder, const std::string& name) {
    return (fs::path(folder) / fs::path(name)).string();
}

[[noreturn]] void bad_manifest(const std::string& what) { throw std::runtime_error("bad manifest: " + what); }

// File names in a manifest name files inside the pack folder and nothing else.
std::string plain_file_name(const json& value, const char* key) {
    // A non-string value fails in get with the JSON library's type error before any check here.
    const std::string name = value.get<std::string>();
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
        name.find('\0') != std::string::npos)
        bad_manifest(std::string("\"") + key + "\" must be a plain file name");
    return name;
}

// Manifest numbers: integers, or floats truncated toward zero; anything out of range is refused.
// A value that is no number at all gets the JSON library's own type error.
double number_of(const json& v, const char* key) {
    if (v.is_number_unsigned() || v.is_number_integer() || v.is_number_float()) {
        // Integers are converted directly; values above 2^53 may round to the nearest double,
        // which u64_of and i64_of avoid by reading exact integers themselves first.
        if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
        if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
        const double d = v.get<double>();
        if (!std::isfinite(d)) bad_manifest(std::string("number out of range: ") + key);
        // Truncation toward zero: 3.9 gives 3, -2.7 gives -2.
        return std::trunc(d);
    }
    (void)v.get<int64_t>();  // throws the library's type error
    bad_manifest(std::string("number out of range: ") + key);
}

uint64_t u64_of(const json& v, const char* key) {
    // Unsigned JSON integers are returned exactly, without the double conversion that would round
    // values above 2^53.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    const double d = number_of(v, key);
    // 2^64 is the first value out of range. -0.5 truncates to -0.0, which is not below 0, so it
    // yields 0.
    if (d < 0 || d >= 18446744073709551616.0) bad_manifest(std::string("number out of range: ") + key);
    return static_cast<uint64_t>(d);
}

int64_t i64_of(const json& v, const char* key) {
    // Signed integers are taken exactly; an unsigned one goes through number_of, so
    // 9223372036854775807 rounds to 2^63 as a double and is refused below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    const double d = number_of(v, key);
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        bad_manifest(std::string("number out of range: ") + key);
    return static_cast<int64_t>(d);
}

int32_t i32_of(const json& v, const char* key) {
    const int64_t n = i64_of(v, key);
    // Narrowed only after the 64-bit check, so 3000000000 is refused rather than wrapped.
    if (n < INT32_MIN || n > INT32_MAX) bad_manifest(std::string("number out of range: ") + key);
    return static_cast<int32_t>(n);
}

std::vector<pack_layer> parse_manifest_layers(const json& entries, const std::string& table, uint64_t& expert_bytes) {
    // table prefixes every message: "" for the main table, "lowbit " for the other.
    if (!entries.is_array()) bad_manifest(table + "\"layers\" must be an array");
    std::vector<pack_layer> layers;
    size_t i = 0;
    for (const json& entry : entries) {
        // at() throws the library's out_of_range when a key is missing, so every field read below
        // is required.
        if (!entry.at("parts").is_array()) bad_manifest(table + "\"parts\" must be an array");
        pack_layer layer;
        layer.offset = u64_of(entry.at("offset"), "offset");
        layer.stride = u64_of(entry.at("stride"), "stride");
        bool seen[3] = {false, false, false};
        for (const json& p : entry.at("parts")) {
            const std::string kind = p.at("kind").get<std::string>();
            // A kind other than "gate" or "up" is read as down; a kind that repeats overwrites the
            // earlier part.
            const int k = kind == "gate" ? 0 : kind == "up" ? 1 : 2;
            pack_part& part = k == 0 ? layer.gate : k == 1 ? layer.up : layer.down;
            part.type_id = i32_of(p.at("type_id"), "type_id");
            const json& ne = p.at("ne");
            // ne must be an array of at least two numbers; only its first two are read.
            if (!ne.is_array()) (void)ne.get<std::vector<int64_t>>();  // the library's type error
            if (ne.size() < 2) bad_manifest(table + "layer " + std::to_string(i) + ": \"ne\" needs two numbers");
            part.ne0 = i64_of(ne[0], "ne");
            part.ne1 = i64_of(ne[1], "ne");
            part.offset = u64_of(p.at("offset"), "offset");
            part.bytes = u64_of(p.at("bytes"), "bytes");
            seen[k] = true;
        }
        // Entries must list layers 0, 1, 2 … in order, each at its own position in the array.
        if (i32_of(entry.at("layer"), "layer") != static_cast<int64_t>(i)) throw std::runtime_error("layers out of order");
        static const char* kinds[3] = {"gate", "up", "down"};
        for (int k = 0; k < 3; ++k)
            if (!seen[k]) bad_manifest(table + "layer " + std::to_string(i) + " has no " + kinds[k] + " part");
        layers.push_back(layer);
        // expert_bytes is shared by both tables and ends at the largest stride of either, unless
        // its starting value is larger.
        expert_bytes = std::max(expert_bytes, layer.stride);
        ++i;
    }
    return layers;
}

std::string read_manifest(const std::string& folder) {
    const std::string path = join(folder, "manifest.json");
    file_descriptor fd = open_read(path);
    if (!fd.valid()) throw std::runtime_error("no manifest.json in " + folder);
    const int64_t size = file_size(fd.get());
    // A negative size is refused along with an oversized one.
    if (size < 0 || static_cast<uint64_t>(size) > max_manifest_bytes)
        bad_manifest("manifest.json is larger than " + std::to_string(max_manifest_bytes >> 20) + " MB");
    std::string text(static_cast<size_t>(size), '\0');
    // Shrinks the text to the count read_at returns, so a file that shrank since file_size is not
    // padded with NULs.
    text.resize(read_at(fd.get(), 0, text.data(), text.size()));
    return text;
}

void read_hparams(model& m) {
    const gguf_context* g = m.gguf;
    const std::string a = m.arch;
    model_hparams& hp = m.hparams;
    // Keys are prefixed with the architecture name: for arch "x" this reads "x.block_count".
    hp.n_layer = required_int_key(g, a + ".block_count");
    hp.n_embd = required_int_key(g, a + ".embedding_length");
    hp.n_head = required_int_key(g, a + ".attention.head_count");
    hp.n_head_kv = required_int_key(g, a + ".attention.head_count_kv");
    hp.head_dim = required_int_key(g, a + ".attention.key_length");
    hp.n_expert = required_int_key(g, a + ".expert_count");
    hp.n_expert_used = required_int_key(g, a + ".expert_used_count");
    hp.n_ff_exp = required_int_key(g, a + ".expert_feed_forward_length");
    hp.n_ctx_train = required_int_key(g, a + ".context_length");
    const ggml_tensor* embd = m.embd_on_disk ? m.embd_on_disk : m.model_tensor("token_embd.weight");
    // The vocabulary size is the embedding's second dimension; one beyond int32 becomes -1, which
    // check_hparams refuses as not positive.
    hp.n_vocab = embd->ne[1] > INT32_MAX ? -1 : static_cast<int32_t>(embd->ne[1]);
    hp.rms_eps = required_f32_key(g, a + ".attention.layer_norm_rms_epsilon");
    hp.rope_freq_base = required_f32_key(g, a + ".rope.freq_base");

    const std::string scaling = optional_str_key(g, a + ".rope.scaling.type", "none");
    const float factor = optional_f32_key(g, a + ".rope.scaling.factor", 0.0f);
    // Only a named scaling with a positive factor sets rope_freq_scale: factor 4 gives 0.25;
    // otherwise the model's value stays.
    if (scaling != "none" && factor > 0.0f) hp.rope_freq_scale = 1.0f / factor;
    // Without its own key, the original context defaults to the training context.
    hp.n_ctx_orig = optional_int_key(g, a + ".rope.scaling.original_context_length", hp.n_ctx_train);
    hp.yarn_beta_fast = optional_f32_key(g, a + ".rope.scaling.yarn_beta_fast", 32.0f);
    hp.yarn_beta_slow = optional_f32_key(g, a + ".rope.scaling.yarn_beta_slow", 1.0f);
    if (scaling == "yarn") {
        hp.yarn_ext_factor = 1.0f;
        // s is the context stretch, the inverse of rope_freq_scale: 4 for factor 4.
        const float s = 1.0f / hp.rope_freq_scale;
        const float mult = optional_f32_key(g, a + ".rope.scaling.yarn_log_multiplier", 0.0f);
        auto mscale = [s](float k) { return s <= 1.0f ? 1.0f : std::log(s) * (k * 0.1f) + 1.0f; };
        // With no log multiplier, l equals mscale(1), so the attention factor is exactly 1: for s
        // = 4, mscale(1) = 0.1·ln 4 + 1 ≈ 1.139, and 1/1.139 · 1.139 = 1. A multiplier m divides
        // by mscale(m) instead.
        const float l = mult != 0.0f ? mscale(1.0f) / mscale(mult) : mscale(1.0f);
        hp.yarn_attn_factor = (1.0f / (std::log(s) * 0.1f + 1.0f)) * l;
    }
    hp.sliding_window = optional_int_key(g, a + ".attention.sliding_window", 0);
    hp.sliding_window_pattern =
        optional_int_key(g, a + ".attention.sliding_window_pattern", hp.sliding_window != 0 ? 2 : 1);
    // 0 stands for no key; the routing leaves weights unscaled for 0 or 1.
    hp.expert_weights_scale = optional_f32_key(g, a + ".expert_weights_scale", 0.0f);
}

// Ranges the engine relies on; a pack is downloaded data, so nothing here is taken on trust.
void check_hparams(const model& m) {
    const model_hparams& hp = m.hparams;
    auto fail = [&](const std::string& what) {
        throw std::runtime_error("bad hyper-parameters in " + m.core_path + ": " + what);
    };
    // Every count below must be positive, which also keeps the modulo and divisions that follow
    // away from zero.
    const std::pair<const char*, int32_t> counts[] = {
        {"block_count", hp.n_layer},         {"embedding_length", hp.n_embd},
        {"attention.head_count", hp.n_head}, {"attention.head_count_kv", hp.n_head_kv},
        {"attention.key_length", hp.head_dim}, {"expert_count", hp.n_expert},
        {"expert_used_count", hp.n_expert_used}, {"expert_feed_forward_length", hp.n_ff_exp},
        {"context_length", hp.n_ctx_train},  {"vocabulary size", hp.n_vocab}};
    for (const auto& [name, value] : counts)
        if (value <= 0) fail(std::string(name) + " must be positive");
    if (hp.n_expert_used > hp.n_expert) fail("expert_used_count exceeds expert_count");
    // Grouped heads: 32 query heads over 8 KV heads pass, 32 over 6 fail.
    if (hp.n_head % hp.n_head_kv != 0) fail("head_count is not a multiple of head_count_kv");
    if (hp.sliding_window < 0) fail("sliding_window is negative");
    if (hp.sliding_window_pattern < 1) fail("sliding_window_pattern must be at least 1");
    if (hp.n_ctx_orig <= 0) fail("rope.scaling.original_context_length must be positive");
    // isfinite comes first, so NaN, which compares false with 0, is still refused.
    if (!std::isfinite(hp.rms_eps) || hp.rms_eps <= 0.0f) fail("attention.layer_norm_rms_epsilon must be positive");
    if (!std::isfinite(hp.rope_freq_base) || hp.rope_freq_base <= 0.0f) fail("rope.freq_base must be positive");
    const ggml_tensor* embd = m.embd_on_disk ? m.embd_on_disk : m.model_tensor("token_embd.weight");
    if (embd->ne[0] != hp.n_embd) fail("token_embd.weight rows are not embedding_length long");
    if (embd->type != GGML_TYPE_F32 && !ggml_get_type_traits(embd->type)->to_float)
        fail("token_embd.weight has a type without conversion to float");
}

// Every part must be a real ggml type whose size matches its shape, lie inside its blob, and have the shape the
// hyper-parameters give; every blob must be 4096-aligned and inside the file.
void check_expert_table(const std::vector<pack_layer>& layers, const model_hparams& hp, const std::string& path,
                        const std::string& table) {
    const int64_t file_bytes = file_size(path);
    if (file_bytes < 0) throw std::runtime_error("cannot open " + path);
    for (size_t i = 0; i < layers.size(); ++i) {
        const pack_layer& l = layers[i];
        const std::string where = table + "layer " + std::to_string(i);
        // The length check below takes the layer's blobs as n_expert strides from offset.
        if (l.stride == 0 || l.offset % blob_align != 0 || l.stride % blob_align != 0)
            bad_manifest(where + ": offset and stride must be multiples of 4096");
        // gate and up map n_embd to n_ff_exp; down maps back, so its two dimensions are swapped.
        const struct {
            const char* kind;
            const pack_part& p;
            int64_t ne0, ne1;
        } parts[3] = {{"gate", l.gate, hp.n_embd, hp.n_ff_exp},
                      {"up", l.up, hp.n_embd, hp.n_ff_exp},
                      {"down", l.down, hp.n_ff_exp, hp.n_embd}};
        for (const auto& [kind, p, ne0, ne1] : parts) {
            const std::string what = where + " " + kind + " part";
            // Type ids without a block size count as unknown too.
            if (p.type_id < 0 || p.type_id >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(p.type_id)) == 0)
                bad_manifest(what + ": unknown type " + std::to_string(p.type_id));
            if (!cpu_weight_type(p.type_id))
                bad_manifest(what + ": type " + ggml_type_name(static_cast<ggml_type>(p.type_id)) +
                             " is not a weight type of the CPU backend");
            if (p.ne0 != ne0 || p.ne1 != ne1) bad_manifest(what + ": shape does not match the model");
            const auto type = static_cast<ggml_type>(p.type_id);
            // The bytes must be whole rows: ne0 a multiple of the block size, and row size times
            // ne1 exactly. For F32, ne0 2048 and ne1 768 give 8192 × 768 = 6291456 bytes.
            if (p.ne0 % ggml_blck_size(type) != 0 || ggml_row_size(type, p.ne0) * static_cast<uint64_t>(p.ne1) != p.bytes)
                bad_manifest(what + ": bytes do not match its type and shape");
            // Written as bytes > stride - offset so that offset + bytes cannot overflow; offset ≤
            // stride is checked first.
            if (p.offset > l.stride || p.bytes > l.stride - p.offset)
                bad_manifest(what + ": does not fit in the blob");
        }
        const uint64_t n = static_cast<uint64_t>(hp.n_expert);
        // stride·n is compared by division first, so the product below cannot overflow; n is
        // positive after check_hparams. With 8 experts, a 1 MiB stride and offset 4096, the file
        // must hold at least 8 MiB + 4096 bytes.
        if (l.stride > static_cast<uint64_t>(file_bytes) / n ||
            l.offset > static_cast<uint64_t>(file_bytes) - l.stride * n)
            throw std::runtime_error(path + " is shorter than its layer table");
    }
}

// Where a core tensor starts at or after pos: on a cache line, except a Q8_0 matrix, which starts half way into
// one. ggml's tiled Q8_0 kernel, which takes the products of a few rows (the decode steps of parallel requests,
// drafts), ran about a tenth faster so (a 2048-wide output head for 4 rows: 11.6 against 13.1 ms) where the rows
// are a whole number of cache lines long, as 34 x 64 bytes for a width of 2048; one-row products and a prompt's
// large tiles did not change. GGUF files align tensors to 32 bytes, so libllama meets either start by chance.
constexpr uint64_t q8_0_shift = 32;
uint64_t core_tensor_start(uint64_t pos, ggml_type type) {
    // Rounds up to 64: pos 100 becomes 128, or 160 for a Q8_0 tensor; 128 stays 128.
    pos = (pos + 63) / 64 * 64;
    return type == GGML_TYPE_Q8_0 ? pos + q8_0_shift : pos;
}

void load_core(model& m) {
    // Metadata only: no_alloc is true, so the tensors in m.ctx get no data until load_core points
    // them into core_memory.
    gguf_init_params params{true, &m.ctx};
    m.gguf = gguf_init_from_file(m.core_path.c_str(), params);
    if (!m.gguf) throw std::runtime_error("cannot load " + m.core_path);
    const uint64_t data_offset = gguf_get_data_offset(m.gguf);
    const bool has_output = gguf_find_tensor(m.gguf, "output.weight") >= 0;
    m.core_file.open(m.core_path, std::ios::binary);
    const int64_t file_bytes = file_size(m.core_path);

    // The token embedding of a model with its own output matrix stays on disk (embed_tokens reads its rows), so it
    // gets no room here.
    auto stays_on_disk = [&](const char* name) { return has_output && std::strcmp(name, "token_embd.weight") == 0; };
    const int64_t n = gguf_get_n_tensors(m.gguf);
    // Room for the worst case: each tensor may lose up to 63 bytes to rounding plus q8_0_shift,
    // and the start gets 64 spare. Two 1000-byte tensors need 64 + 2 × 1096 = 2256, rounded up to
    // 4096.
    uint64_t room = 64;
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t size = gguf_get_tensor_size(m.gguf, i);
        const uint64_t end = data_offset + gguf_get_tensor_offset(m.gguf, i) + size;
        // A tensor that reaches past the end of the file would be a short read; refuse it before allocating.
        if (file_bytes < 0 || end < size || end > static_cast<uint64_t>(file_bytes))
            throw std::runtime_error("short read in " + m.core_path);
        if (!stays_on_disk(gguf_get_tensor_name(m.gguf, i))) room += size + 64 + q8_0_shift;
    }
    room = (room + 4095) / 4096 * 4096;
    // Fresh anonymous pages, zero without being written, on huge pages where the system has them: the core
    // tensors are read on every token, like the expert cache, which sits on huge pages too.
    m.core_memory = reserved_memory(room);
    // Both the reservation and the commit must succeed before any tensor is read.
    if (!m.core_memory.valid() || !commit_memory(m.core_memory.data(), room))
        throw std::runtime_error("cannot allocate " + std::to_string(room >> 20) + " MB for the core tensors");
    advise_huge_pages(m.core_memory.data(), room);
    uint8_t* const core_data = m.core_memory.data();

    uint64_t pos = 0;
    for (int64_t i = 0; i < n; ++i) {
        const char* name = gguf_get_tensor_name(m.gguf, i);
        // Finds the metadata-only tensor that gguf_init_from_file created for this name.
        ggml_tensor* t = ggml_get_tensor(m.ctx, name);
        const uint64_t offset = data_offset + gguf_get_tensor_offset(m.gguf, i);
        // Only its tensor and file offset are kept; it gets no room and no data.
        if (stays_on_disk(name)) {
            m.embd_on_disk = t;
            m.embd_offset = offset;
            continue;
        }
        // The room counted above covers every start this rounding produces, so pos plus size stays
        // inside core_memory.
        pos = core_tensor_start(pos, t->type);
        const uint64_t size = ggml_nbytes(t);
        // Resets the stream's flags so that a state left by the previous read cannot make this
        // seek and read fail.
        m.core_file.clear();
        m.core_file.seekg(static_cast<std::streamoff>(offset));
        m.core_file.read(reinterpret_cast<char*>(core_data + pos), static_cast<std::streamsize>(size));
        if (!m.core_file || static_cast<uint64_t>(m.core_file.gcount()) != size)
            throw std::runtime_error("short read in " + m.core_path);
        t->data = core_data + pos;
        pos += size;
        // Adds only tensor bytes, not the alignment gaps.
        m.core_bytes += size;
    }
}

}  // namespace

model open_pack(const std::string& folder) {
    model m;
    // A missing, oversized or malformed manifest throws here, before anything is loaded.
    const json doc = json::parse(read_manifest(folder));
    const json& format = doc.at("format");
    // Both spellings of the format name are accepted; a non-string format fails here too.
    if (!format.is_string() || (format != "mivra-pack-1" && format != "miva-pack-1"))
        throw std::runtime_error("unknown pack format");
    m.expert_layers = parse_manifest_layers(doc.at("layers"), "", m.expert_bytes);
    m.experts_path = join(folder, plain_file_name(doc.at("experts"), "experts"));
    // The low-bit table is optional and used only when its experts file exists; otherwise its
    // layers are not even parsed.
    if (doc.is_object() && doc.contains("lowbit")) {
        const json& lowbit = doc.at("lowbit");
        const std::string path = join(folder, plain_file_name(lowbit.at("experts"), "lowbit.experts"));
        if (fs::exists(fs::path(path))) {
            m.lowbit_layers = parse_manifest_layers(lowbit.at("layers"), "lowbit ", m.expert_bytes);
            m.lowbit_path = path;
        }
    }
    m.core_path = join(folder, plain_file_name(doc.at("core"), "core"));
    // Must run before the architecture and hyper-parameters are read, since both come from the
    // core GGUF.
    load_core(m);
    m.arch = required_str_key(m.gguf, "general.architecture");
    read_hparams(m);
    if (m.expert_layers.size() != static_cast<size_t>(m.hparams.n_layer))
        throw std::runtime_error("manifest layer count != block_count");
    // The hyper-parameter ranges are checked first, because check_expert_table divides by n_expert
    // and compares shapes with them.
    check_hparams(m);
    check_runner_tensors(m);
    check_expert_table(m.expert_layers, m.hparams, m.experts_path, "");
    if (!m.lowbit_path.empty() && m.lowbit_layers.size() != m.expert_layers.size())
        throw std::runtime_error("manifest lowbit layer count != block_count");
    // The low-bit table gets the same checks against its own file.
    if (!m.lowbit_path.empty()) check_expert_table(m.lowbit_layers, m.hparams, m.lowbit_path, "lowbit ");
    return m;
}
