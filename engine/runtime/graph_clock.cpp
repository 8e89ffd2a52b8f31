/*
 * Finds, for each span, the count of abort-callback calls after which its last node is done, and
 * stamps the time as the backend reaches each count. calls_before copies the backend's rules: it
 * skips nodes without work and counts a fused norm-and-multiply pair as one call. The order is
 * arm, then the computation, then finish. arm resets the counters and stamps spans that end before
 * any call; on_node stamps the marks as calls reach them; finish turns the stamps into durations
 * and disarms.
 */
#include "engine/runtime/graph_clock.h"

#include "ggml.h"

namespace {

// Nodes the backend skips: no work, no call (ggml's own list).
bool empty_op(ggml_op op) {
    return op == GGML_OP_NONE || op == GGML_OP_RESHAPE || op == GGML_OP_TRANSPOSE || op == GGML_OP_VIEW ||
           op == GGML_OP_PERMUTE;
}

// A node is one call only if its op has work and the compute flag is set.
bool computed(const ggml_tensor* t) { return !empty_op(t->op) && (t->flags & GGML_TENSOR_FLAG_COMPUTE) != 0; }

// The backend computes an F32 norm followed by its product with an F32 weight row as one node.
bool fused_with_next(const ggml_cgraph* gf, int32_t i) {
    const ggml_tensor* t = ggml_graph_node(const_cast<ggml_cgraph*>(gf), i);
    if (t->op != GGML_OP_RMS_NORM || i + 1 >= ggml_graph_n_nodes(const_cast<ggml_cgraph*>(gf))) return false;
    const ggml_tensor* m = ggml_graph_node(const_cast<ggml_cgraph*>(gf), i + 1);
    if (m->op != GGML_OP_MUL || !computed(m) || (m->src[0] != t && m->src[1] != t)) return false;
    const ggml_tensor* w = m->src[0] == t ? m->src[1] : m->src[0];
    // The weight must be a contiguous F32 row as wide as the normalized row.
    return t->src[0]->type == GGML_TYPE_F32 && m->type == GGML_TYPE_F32 && w->type == GGML_TYPE_F32 &&
           w->ne[0] == t->ne[0] && w->nb[0] == sizeof(float);
}

}  // namespace

bool op_has_work(int32_t op) { return !empty_op(ggml_op(op)); }

int32_t calls_before(const ggml_cgraph* gf, int32_t end) {
    int32_t calls = 0;
    for (int32_t i = 0; i < end; ++i) {
        const ggml_tensor* t = ggml_graph_node(const_cast<ggml_cgraph*>(gf), i);
        if (!computed(t)) continue;
        if (fused_with_next(gf, i)) {
            // Steps over the fused multiply so the pair counts once.
            ++i;
            if (i >= end) break;  // the pair's call comes after `end`
        }
        ++calls;
    }
    return calls;
}

void graph_clock::arm(const ggml_cgraph* gf, const std::vector<graph_span>& spans) {
    marks.clear();
    for (const graph_span& s : spans) marks.push_back(calls_before(gf, s.end));
    stamps.assign(marks.size(), clock::time_point());
    calls = 0;
    next = 0;
    start = clock::now();
    while (next < marks.size() && marks[next] == 0) stamps[next++] = start;
}

std::vector<double> graph_clock::finish() {
    const clock::time_point end = clock::now();
    std::vector<double> seconds(marks.size(), 0.0);
    clock::time_point from = start;
    for (size_t i = 0; i < marks.size(); ++i) {
        // The last span, and any whose call did not come (a graph that ended early), end now.
        const clock::time_point to = i < next && i + 1 < marks.size() ? stamps[i] : end;
        seconds[i] = std::chrono::duration<double>(to - from).count();
        from = to;
    }
    // Once disarmed, on_node no longer counts and skip does nothing.
    next = SIZE_MAX;
    return seconds;
}

bool graph_clock::on_node(void* p) {
    auto* c = static_cast<graph_clock*>(p);
    // Returning true makes the backend abort after this node.
    if (c->stop) return true;
    if (c->next == SIZE_MAX) return false;
    ++c->calls;
    // Marks that share a call count get the same single time reading. With marks {3, 3, 7}, call 3
    // stamps the first two spans.
    if (c->next < c->marks.size() && c->calls >= c->marks[c->next]) {
        const clock::time_point now = clock::now();
        while (c->next < c->marks.size() && c->marks[c->next] <= c->calls) c->stamps[c->next++] = now;
    }
    return false;
}
