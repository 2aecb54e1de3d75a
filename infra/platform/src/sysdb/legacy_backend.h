// The first shape of the backend seam, kept while a backend moves to the one
// of backend.h, and the adapter that serves it behind the new one.
//
// A LegacyBackend is called under one lock (the adapter's), reports its own
// changes from inside its calls and others' from any thread outside them (or
// asks for a poll() through Listener::pending()). The adapter numbers the
// changes it forwards, so that listing and reports agree on revisions; a
// commit is its ops one after another (not all-or-nothing), and owned items
// are not owned: release_owned() answers SYSDB_ERR_BACKEND.
#ifndef PLATFORM_SRC_SYSDB_LEGACY_BACKEND_H
#define PLATFORM_SRC_SYSDB_LEGACY_BACKEND_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "sysdb/backend.h"

namespace sysdb {

class LegacyBackend {
public:
    virtual ~LegacyBackend() = default;
    virtual uint32_t get(std::string_view path, Value *out) = 0;
    virtual uint32_t set(std::string_view path, const Value &value) = 0;
    virtual uint32_t remove(std::string_view path) = 0;
    virtual uint32_t remove_matching(std::string_view prefix, std::string_view pattern) = 0;
    virtual uint32_t list(std::string_view prefix, const ItemFn &fn) = 0;
    virtual void clear() = 0;
    virtual void poll() {}
};

class LegacyAdapter final : public Backend, private Listener {
public:
    // make builds the legacy backend with the adapter as its listener.
    LegacyAdapter(Listener *outer,
                  const std::function<std::unique_ptr<LegacyBackend>(Listener *)> &make)
        : outer_(outer), inner_(make(this)) {}
    ~LegacyAdapter() override {
        std::unique_ptr<LegacyBackend> gone;
        {
            std::lock_guard<std::mutex> g(mu_);
            gone = std::move(inner_);
        }
    }
    bool ok() const { return inner_ != nullptr; }

    uint32_t get(std::string_view path, Value *out) override {
        Held h(this);
        return inner_->get(path, out);
    }
    uint32_t list(std::string_view prefix, const ItemFn &fn, Revision *revision) override {
        Held h(this);
        uint32_t rc = inner_->list(prefix, fn);
        if (revision) *revision = revision_;
        return rc;
    }
    uint32_t commit(const std::vector<Op> &ops) override {
        Held h(this);
        bool any = ops.empty();
        for (const Op &op : ops) {
            uint32_t rc = op.kind == Op::kSet      ? inner_->set(op.path, op.value)
                          : op.kind == Op::kRemove ? inner_->remove(op.path)
                                                   : inner_->remove_matching(op.path, op.pattern);
            if (rc == PLAT_OK || (rc == SYSDB_NO_MATCH && op.kind != Op::kSet)) {
                any = any || rc == PLAT_OK;
                continue;
            }
            return rc;
        }
        return any ? PLAT_OK : SYSDB_NO_MATCH;
    }
    uint32_t release_owned() override { return SYSDB_ERR_BACKEND; }
    void clear() override {
        Held h(this);
        inner_->clear();
    }

private:
    // The adapter's lock, and which thread holds it: the legacy backend's
    // reports from inside a call come on that thread.
    class Held {
    public:
        explicit Held(LegacyAdapter *a) : a_(a), g_(a->mu_) {
            a_->holder_ = std::this_thread::get_id();
        }
        ~Held() { a_->holder_ = std::thread::id(); }

    private:
        LegacyAdapter *a_;
        std::lock_guard<std::mutex> g_;
    };

    void changed(const Change &change) override {
        if (holder_ == std::this_thread::get_id()) return forward(change);
        std::lock_guard<std::mutex> g(mu_);
        forward(change);
    }
    void lost(uint32_t code) override { outer_->lost(code); }
    void pending() override {
        Held h(this);
        if (inner_) inner_->poll();
    }
    void forward(const Change &change) {
        Change c = change;
        c.revision = ++revision_;
        outer_->changed(c);
    }

    Listener *outer_;
    std::mutex mu_;
    std::atomic<std::thread::id> holder_{};
    Revision revision_ = 0;
    std::unique_ptr<LegacyBackend> inner_;
};

}  // namespace sysdb

#endif
