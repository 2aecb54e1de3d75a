// The one intrusive singly-linked list helper: every record of the library
// links through a first `next` field. Changes happen under the owner's lock;
// heads and links are written with release stores and read with acquire
// loads, so that the lists a check reads without a lock (requests, condition
// links, condition values, known terminals; see rcu.h) are always whole.
#ifndef DEBUG_SRC_LIST_H
#define DEBUG_SRC_LIST_H

#include <stddef.h>

namespace dbg {

template <class T>
inline T *head_load(T *const *head) {
    return __atomic_load_n(head, __ATOMIC_ACQUIRE);
}

template <class T>
inline void head_store(T **head, T *value) {
    __atomic_store_n(head, value, __ATOMIC_RELEASE);
}

template <class T>
inline T *next_of(const T *node) {
    return __atomic_load_n(&node->next, __ATOMIC_ACQUIRE);
}

template <class T>
inline void set_next(T *node, T *value) {
    __atomic_store_n(&node->next, value, __ATOMIC_RELEASE);
}

// Pushes node in front of the list.
template <class T>
inline void list_push(T **head, T *node) {
    set_next(node, head_load(head));
    head_store(head, node);
}

// Appends node at the tail.
template <class T>
inline void list_append(T **head, T *node) {
    set_next(node, static_cast<T *>(nullptr));
    T *p = head_load(head);
    if (p == nullptr) {
        head_store(head, node);
        return;
    }
    for (T *n = next_of(p); n != nullptr && n != p; n = next_of(p)) p = n;
    set_next(p, node);
}

// Unlinks node given its predecessor (nullptr when node is the head) and
// leaves node's own link as it is: a reader standing on node still finds the
// rest of the list. For the lists that checks read (see rcu.h).
template <class T>
inline void rcu_unlink_after(T **head, T *prev, T *node) {
    T *next = next_of(node);
    if (next == node) next = nullptr;  // a self-loop is never published onwards
    if (prev == nullptr)
        head_store(head, next);
    else
        set_next(prev, next);
}

// Unlinks node given its predecessor (nullptr when node is the head).
template <class T>
inline void list_unlink_after(T **head, T *prev, T *node) {
    rcu_unlink_after(head, prev, node);
    set_next(node, static_cast<T *>(nullptr));
}

// Unlinks node wherever it is; false when it is not on the list.
template <class T>
inline bool list_unlink(T **head, T *node) {
    T *prev = nullptr;
    for (T *p = head_load(head); p != nullptr; prev = p, p = next_of(p)) {
        if (p == node) {
            list_unlink_after(head, prev, node);
            return true;
        }
        if (next_of(p) == p) break;
    }
    return false;
}

// list_unlink for the lists that checks read: node's link stays.
template <class T>
inline bool rcu_unlink(T **head, T *node) {
    T *prev = nullptr;
    for (T *p = head_load(head); p != nullptr; prev = p, p = next_of(p)) {
        if (p == node) {
            rcu_unlink_after(head, prev, node);
            return true;
        }
        if (next_of(p) == p) break;
    }
    return false;
}

// First node for which pred is true; *prev gets its predecessor.
template <class T, class Pred>
inline T *list_find(T *head, Pred pred, T **prev = nullptr) {
    T *before = nullptr;
    for (T *p = head; p != nullptr; before = p, p = next_of(p)) {
        if (pred(p)) {
            if (prev) *prev = before;
            return p;
        }
        if (next_of(p) == p) break;
    }
    return nullptr;
}

// Outcome of a bounded walk.
enum class Walk { done, stopped, self_loop, limit };

// Calls visit(node) for each node, at most `limit` nodes (0 = no limit).
// visit answers false to stop. A node whose next points to itself is visited,
// then its link is cut (next = nullptr) and the walk answers self_loop so the
// caller can log; the list never loops.
template <class T, class Visit>
inline Walk list_walk(T *head, Visit visit, size_t limit = 0) {
    size_t n = 0;
    for (T *p = head; p != nullptr;) {
        if (limit != 0 && n == limit) return Walk::limit;
        ++n;
        if (!visit(p)) return Walk::stopped;
        T *next = next_of(p);
        if (next == p) {
            set_next(p, static_cast<T *>(nullptr));
            return Walk::self_loop;
        }
        p = next;
    }
    return Walk::done;
}

// Frees every node with release(node), head first.
template <class T, class Release>
inline void list_clear(T **head, Release release) {
    T *p = head_load(head);
    head_store(head, static_cast<T *>(nullptr));
    while (p != nullptr) {
        T *next = next_of(p) == p ? nullptr : next_of(p);
        release(p);
        p = next;
    }
}

}  // namespace dbg

#endif
