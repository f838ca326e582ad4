#pragma once
#include <windows.h>

namespace MediaFoundationSamples {

// A doubly linked list of pointers with an anchor node: the anchor's next is
// the first node and its previous the last; an empty list's anchor points to
// itself both ways.
template <class T> class List
{
public:
    struct Node
    {
        Node* prev;
        Node* next;
        T item;
    };

    List() : m_count(0)
    {
        m_anchor.prev = &m_anchor;
        m_anchor.next = &m_anchor;
        m_anchor.item = T();
    }
    virtual ~List() { FreeNodes(); }

    // A new node holding item after node. E_POINTER for a null node,
    // E_OUTOFMEMORY when no node can be allocated.
    virtual HRESULT InsertAfter(T item, Node* node)
    {
        if (!node)
            return E_POINTER;
        Node* n = new Node;
        if (!n)
            return E_OUTOFMEMORY;
        n->item = item;
        n->prev = node;
        n->next = node->next;
        node->next->prev = n;
        node->next = n;
        ++m_count;
        return S_OK;
    }
    virtual HRESULT GetItem(const Node* node, T* out)
    {
        if (!node || !out)
            return E_POINTER;
        *out = node->item;
        return S_OK;
    }
    // Unlinks and frees node, handing its item to out when out is given.
    // E_POINTER for a null node, E_INVALIDARG for the anchor.
    virtual HRESULT RemoveItem(Node* node, T* out)
    {
        if (!node)
            return E_POINTER;
        if (node == &m_anchor)
            return E_INVALIDARG;
        node->prev->next = node->next;
        node->next->prev = node->prev;
        if (out)
            *out = node->item;
        delete node;
        --m_count;
        return S_OK;
    }
    virtual void Clear() { FreeNodes(); }

    HRESULT InsertBack(T item) { return InsertAfter(item, m_anchor.prev); }
    HRESULT InsertFront(T item) { return InsertAfter(item, &m_anchor); }
    HRESULT RemoveFront(T* out) { return IsEmpty() ? E_FAIL : RemoveItem(m_anchor.next, out); }
    HRESULT GetFront(T* out) { return IsEmpty() ? E_FAIL : GetItem(m_anchor.next, out); }
    BOOL IsEmpty() const { return m_anchor.next == &m_anchor; }
    DWORD GetCount() const { return m_count; }

protected:
    void FreeNodes()
    {
        Node* n = m_anchor.next;
        while (n != &m_anchor) {
            Node* next = n->next;
            delete n;
            n = next;
        }
        m_anchor.prev = &m_anchor;
        m_anchor.next = &m_anchor;
        m_count = 0;
    }

    Node m_anchor;
    DWORD m_count;

private:
    List(const List&) = delete;
    List& operator=(const List&) = delete;
};

}  // namespace MediaFoundationSamples
