// The one intrusive singly-linked list helper: every record of the library
// links through a first `next` field. Heads are written with release stores
// so that an unlocked emptiness test (debug_event_active, debug_checkflag)
// reads a clean pointer; everything else happens under the owner's lock.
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

// Pushes node in front of the list.
template <class T>
inline void list_push(T **head, T *node) {
    node->next = *head;
    head_store(head, node);
}

// Appends node at the tail.
template <class T>
inline void list_append(T **head, T *node) {
    node->next = nullptr;
    if (*head == nullptr) {
        head_store(head, node);
        return;
    }
    T *p = *head;
    while (p->next != nullptr && p->next != p) p = p->next;
    p->next = node;
}

// Unlinks node given its predecessor (nullptr when node is the head).
template <class T>
inline void list_unlink_after(T **head, T *prev, T *node) {
    if (prev == nullptr)
        head_store(head, node->next);
    else
        prev->next = node->next;
    node->next = nullptr;
}

// Unlinks node wherever it is; false when it is not on the list.
template <class T>
inline bool list_unlink(T **head, T *node) {
    T *prev = nullptr;
    for (T *p = *head; p != nullptr; prev = p, p = p->next) {
        if (p == node) {
            list_unlink_after(head, prev, node);
            return true;
        }
        if (p->next == p) break;
    }
    return false;
}

// First node for which pred is true; *prev gets its predecessor.
template <class T, class Pred>
inline T *list_find(T *head, Pred pred, T **prev = nullptr) {
    T *before = nullptr;
    for (T *p = head; p != nullptr; before = p, p = p->next) {
        if (pred(p)) {
            if (prev) *prev = before;
            return p;
        }
        if (p->next == p) break;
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
        if (p->next == p) {
            p->next = nullptr;
            return Walk::self_loop;
        }
        p = p->next;
    }
    return Walk::done;
}

// Frees every node with release(node), head first.
template <class T, class Release>
inline void list_clear(T **head, Release release) {
    T *p = *head;
    head_store(head, static_cast<T *>(nullptr));
    while (p != nullptr) {
        T *next = p->next == p ? nullptr : p->next;
        release(p);
        p = next;
    }
}

}  // namespace dbg

#endif
