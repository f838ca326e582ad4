#pragma once
#include <windows.h>

// The most recent byte-offset-to-stream-time conversions, most recently used
// first, in a doubly linked list of at most capacity nodes that the cache
// owns. No lock of its own: its owner locks it.
class CByteToTimeCache
{
public:
    explicit CByteToTimeCache(int capacity);
    ~CByteToTimeCache();

    // The first node from the head whose key equals key (bExact) or lies
    // within 1 MiB of it: *value gets its value and it moves to the head.
    BOOL Lookup(LONGLONG key, LONGLONG* value, BOOL bExact);
    // A new node at the head; at capacity (or when no node can be allocated)
    // the least recently used one is reused. E_OUTOFMEMORY when there is
    // none to reuse.
    HRESULT Insert(LONGLONG key, LONGLONG value);
    // Frees every node.
    void Clear();
    int GetCount() const { return m_nCount; }

private:
    struct Node
    {
        LONGLONG key;
        LONGLONG value;
        Node* next;
        Node* prev;
    };

    void Unlink(Node* node);
    void PushFront(Node* node);

    Node* m_pHead;
    Node* m_pTail;
    int m_nCount;
    int m_nCapacity;

    CByteToTimeCache(const CByteToTimeCache&) = delete;
    CByteToTimeCache& operator=(const CByteToTimeCache&) = delete;
};
