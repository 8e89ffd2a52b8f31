// Connections that declare a large body (or send a chunked one) and then send it a byte at a time, as a client on
// a slow link or an attacker does: built on raw_connection, with a thread of their own that trickles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/wait_for.h"
#include "raw_connection.h"

class trickling_bodies {
public:
    // `count` connections to POST /v1/chat/completions (no token or page needed), each sending its head and then
    // `first` of its body at once, then `per_tick` bytes every half second (the server cuts off a connection silent
    // for 5 s, and a body that sends less than 256 KB a second some 10 s after the last bytes that earned it time).
    trickling_bodies(int port, int count, bool chunked, const std::string& first, size_t per_tick = 1) {
        const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nContent-Type: application/json\r\n" +
                                 (chunked ? "Transfer-Encoding: chunked\r\n"
                                          : "Content-Length: " + std::to_string(64u << 20) + "\r\n") +
                                 "\r\n";
        for (int i = 0; i < count; ++i) {
            connections_.push_back(std::make_unique<raw_connection>(port));
            sent_ = connections_.back()->send_text(head + (chunked ? chunk(first) : first)) && sent_;
        }
        sender_ = std::thread([this, chunked, per_tick] {
            const std::string tick(per_tick, ' ');
            while (!wait_for(std::chrono::milliseconds(500), [this] { return stop_.load(); }))
                for (const auto& c : connections_) c->send_text(chunked ? chunk(tick) : tick);
        });
    }
    ~trickling_bodies() {
        stop_ = true;
        sender_.join();
    }
    // Whether every head and first part went out.
    bool sent() const { return sent_; }
    // Whether the server still keeps every one of them open (none was refused or cut off meanwhile).
    bool all_open() const {
        for (const auto& c : connections_)
            if (c->closed_by_server()) return false;
        return true;
    }
    // How many were refused with the budget's 503 (what each received so far, without waiting; a body cut off for
    // stalling gets no 503).
    int refused_busy() {
        int refused = 0;
        received_.resize(connections_.size());
        for (size_t i = 0; i < connections_.size(); ++i) {
            received_[i] += connections_[i]->read_waiting();
            if (received_[i].starts_with("HTTP/1.1 503 ")) ++refused;
        }
        return refused;
    }

private:
    static std::string chunk(const std::string& data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    }

    std::vector<std::unique_ptr<raw_connection>> connections_;
    std::vector<std::string> received_;
    bool sent_ = true;
    std::atomic<bool> stop_{false};
    std::thread sender_;
};
