// Times runs of a graph's nodes as the CPU backend computes them, for the runner's statistics: one graph may compute
// the experts of a layer, the next layer's attention and routing, and the head.
//
// The backend calls its abort callback on the calling thread after every node it computes (views and other nodes
// without work are skipped; a fused pair of nodes is one call). The clock counts those calls and reads the time
// only at the calls that end a run of nodes, a few reads a step.
//
// Threads: used by the runner's thread only, around one graph computation at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

struct ggml_cgraph;

enum class time_kind : uint8_t { attention, experts, head };

// A run of a graph's nodes that ends before node `end` (the run starts where the one before it ended).
struct graph_span {
    int32_t end = 0;
    time_kind kind = time_kind::experts;
};

struct graph_clock {
    using clock = std::chrono::steady_clock;

    // Sets the marks for gf's spans; call before the graph is computed.
    void arm(const ggml_cgraph* gf, const std::vector<graph_span>& spans);
    // Call after the computation: the seconds of each span, in span order (the last one ends now). Disarms.
    std::vector<double> finish();

    // The backend's abort callback: counts a node and reads the time at a mark; stops the graph after the node
    // once `stop` is set.
    static bool on_node(void* clock);
    // Counts the calls of n computed nodes that a node of the running graph has taken out of it (call on the graph's
    // calling thread, before they would have come).
    void skip(int32_t n) {
        if (next != SIZE_MAX) calls += n;
    }

    int32_t calls = 0;
    std::vector<int32_t> marks;  // per span: the call after which its last node has been computed
    std::vector<clock::time_point> stamps;
    size_t next = SIZE_MAX;      // the next mark to stamp; SIZE_MAX when not armed
    bool stop = false;           // set by a node that failed (on the graph's calling thread)
    clock::time_point start;
};

// Number of calls of the abort callback while the nodes before node `end` of gf are computed.
int32_t calls_before(const ggml_cgraph* gf, int32_t end);

// Whether the backend computes a node of this operation (views and reshapes it passes over).
bool op_has_work(int32_t op);
