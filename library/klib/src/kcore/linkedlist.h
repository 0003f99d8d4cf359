// KCORE::LinkedList: a singly linked list of nodes on the core allocator; each node holds the address
// of the next node followed by the element.
#pragma once

#include <new>
#include <utility>

#include "kcore/memoryalloc.h"

namespace KCORE {

template <typename T>
class LinkedList {
public:
    struct Node {
        Node* next;
        T element;
    };

    LinkedList() = default;
    ~LinkedList() { Clear(); }
    LinkedList(const LinkedList&) = delete;
    LinkedList& operator=(const LinkedList&) = delete;

    bool IsEmpty() const { return mpHead == nullptr; }
    Node* Head() { return mpHead; }
    const Node* Head() const { return mpHead; }
    T& Front() { return mpHead->element; }

    void PushFront(const T& value)
    {
        void* memory = MemAlloc(sizeof(Node), "library/klib/src/kcore/linkedlist", __LINE__);
        mpHead = new (memory) Node{mpHead, value};
    }

    void PopFront()
    {
        Node* node = mpHead;
        if (!node)
            return;
        mpHead = node->next;
        node->~Node();
        MemFree(node, "library/klib/src/kcore/linkedlist", 201);
    }

    void Clear()
    {
        while (mpHead)
            PopFront();
    }

private:
    Node* mpHead = nullptr;
};

} // namespace KCORE
