// tlist (a doubly linked list of pointers) and tlistmap (a keyed map).
#include "yotra_platform.h"

#include <new>
#include <unordered_map>

// Each node is owned by its list and freed by tlist_erase; the data pointer belongs to the caller
// and no shown list call frees it.
struct tlist_node {
    tlist_node* prev;
    tlist_node* next;
    void* data;
};

// head and tail are both null when the list is empty; size is kept in step by the push calls and
// by unlink.
struct tlist {
    tlist_node* head = nullptr;
    tlist_node* tail = nullptr;
    size_t size = 0;
};

namespace {

struct KeyHash {
    tlistmap_hash_fn fn;
    // With no caller hash, the key's integer value is hashed itself, so keys that hold pointers
    // compare by address.
    size_t operator()(uintptr_t k) const { return fn ? fn(k) : std::hash<uintptr_t>()(k); }
};
struct KeyEqual {
    tlistmap_equal_fn fn;
    // A caller function returns nonzero for equal keys; without one, keys are equal only when
    // their integer values match.
    bool operator()(uintptr_t a, uintptr_t b) const { return fn ? fn(a, b) != 0 : a == b; }
};

// Relinks both neighbours around the node; a null prev means the node is the head, so list->head
// takes node->next (tail likewise). On a one-node list head and tail both become null. The node
// itself is neither freed nor cleared.
void unlink(tlist* list, tlist_node* node) {
    (node->prev ? node->prev->next : list->head) = node->next;
    (node->next ? node->next->prev : list->tail) = node->prev;
    --list->size;
}

}  // namespace

struct tlistmap {
    tlistmap(tlistmap_hash_fn h, tlistmap_equal_fn e, tlistmap_free_fn f)
        : items(16, KeyHash{h}, KeyEqual{e}), free_value(f) {}
    std::unordered_map<uintptr_t, void*, KeyHash, KeyEqual> items;
    // May be null, in which case values stay with the caller on erase and destroy.
    tlistmap_free_fn free_value;
};

extern "C" {

tlist* tlist_create(void) { return new (std::nothrow) tlist; }

void tlist_destroy(tlist* list) {
    if (!list) return;
    while (list->head) tlist_erase(list, list->head);
    delete list;
}

size_t tlist_size(const tlist* list) { return list ? list->size : 0; }

int tlist_push_back(tlist* list, void* data) {
    if (!list) return YOTRA_ER_INVALID_ARG;
    auto* n = new (std::nothrow) tlist_node{list->tail, nullptr, data};
    if (!n) return YOTRA_ER_MEM_INSUFFICIENT;
    (list->tail ? list->tail->next : list->head) = n;
    list->tail = n;
    ++list->size;
    return 0;
}

int tlist_push_front(tlist* list, void* data) {
    if (!list) return YOTRA_ER_INVALID_ARG;
    auto* n = new (std::nothrow) tlist_node{nullptr, list->head, data};
    if (!n) return YOTRA_ER_MEM_INSUFFICIENT;
    (list->head ? list->head->prev : list->tail) = n;
    list->head = n;
    ++list->size;
    return 0;
}

void* tlist_pop_front(tlist* list) {
    if (!list || !list->head) return nullptr;
    // The data is read first because tlist_erase deletes the node.
    void* data = list->head->data;
    tlist_erase(list, list->head);
    return data;
}

void* tlist_pop_back(tlist* list) {
    if (!list || !list->tail) return nullptr;
    void* data = list->tail->data;
    tlist_erase(list, list->tail);
    return data;
}

tlist_node* tlist_first(const tlist* list) { return list ? list->head : nullptr; }
tlist_node* tlist_last(const tlist* list) { return list ? list->tail : nullptr; }
tlist_node* tlist_next(const tlist_node* node) { return node ? node->next : nullptr; }
tlist_node* tlist_prev(const tlist_node* node) { return node ? node->prev : nullptr; }
void* tlist_data(const tlist_node* node) { return node ? node->data : nullptr; }

// Returns the successor so a caller can erase while walking the list. The node must belong to this
// list, since unlink does not check.
tlist_node* tlist_erase(tlist* list, tlist_node* node) {
    if (!list || !node) return nullptr;
    tlist_node* next = node->next;
    unlink(list, node);
    delete node;
    return next;
}

tlistmap* tlistmap_init(tlistmap_hash_fn hash, tlistmap_equal_fn equal, tlistmap_free_fn free_value) {
    try {
        // new may throw from the object or from the map's bucket allocation; either becomes a null
        // result.
        return new tlistmap(hash, equal, free_value);
    } catch (...) {
        return nullptr;
    }
}

int tlistmap_insert(tlistmap* map, uintptr_t key, void* value) {
    if (!map) return YOTRA_ER_INVALID_ARG;
    try {
        // emplace never overwrites: on a duplicate key the stored value stays and the new value is
        // not freed.
        return map->items.emplace(key, value).second ? 0 : YOTRA_ER_DUPLICATE;
    } catch (...) {
        return YOTRA_ER_MEM_INSUFFICIENT;
    }
}

void* tlistmap_find(tlistmap* map, uintptr_t key) {
    if (!map) return nullptr;
    auto it = map->items.find(key);
    return it == map->items.end() ? nullptr : it->second;
}

int tlistmap_erase(tlistmap* map, uintptr_t key) {
    if (!map) return YOTRA_ER_INVALID_ARG;
    auto it = map->items.find(key);
    if (it == map->items.end()) return YOTRA_ER_NOT_FOUND;
    void* value = it->second;
    map->items.erase(it);
    // The value is freed only after its entry is gone from the map, so the map never holds a freed
    // pointer.
    if (map->free_value) map->free_value(value);
    return 0;
}

size_t tlistmap_size(tlistmap* map) { return map ? map->items.size() : 0; }

void tlistmap_destroy(tlistmap* map) {
    if (!map) return;
    // Only values go through free_value; keys are plain integers and are not freed.
    if (map->free_value)
        for (auto& kv : map->items) map->free_value(kv.second);
    delete map;
}

}  // extern "C"
