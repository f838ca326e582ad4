// Stands in for the DirectShow base classes' typed pointer list (CGenericList).
#pragma once
#include <windows.h>

// Opaque place of an entry in a list; null means "none".
typedef struct __POSITION
{
    int unused;
} * POSITION;

// A FIFO list of object pointers. The list does not own the objects; it only
// allocates its nodes, keeping up to nCache freed nodes for reuse so that a
// steady flow through the list stops allocating. Not thread-safe: the owner
// guards it with its own lock.
template <class T> class CGenericList
{
public:
    explicit CGenericList(const TCHAR* pName, int nCache = 10)
          : m_pName(pName), m_pHead(nullptr), m_pTail(nullptr), m_nCount(0), m_pFree(nullptr), m_nFree(0),
            m_nCache(nCache > 0 ? nCache : 0)
    {}

    ~CGenericList()
    {
        RemoveAll();
        while (m_pFree) {
            Node* pNext = m_pFree->pNext;
            delete m_pFree;
            m_pFree = pNext;
        }
    }

    // Appends p; its position, or null when no node could be allocated (the
    // list is then unchanged).
    POSITION AddTail(T* p)
    {
        Node* pNode = NewNode();
        if (!pNode)
            return nullptr;
        pNode->pObject = p;
        pNode->pNext = nullptr;
        if (m_pTail)
            m_pTail->pNext = pNode;
        else
            m_pHead = pNode;
        m_pTail = pNode;
        ++m_nCount;
        return reinterpret_cast<POSITION>(pNode);
    }

    // The first object without removing it; null when the list is empty.
    T* GetHead() const { return m_pHead ? m_pHead->pObject : nullptr; }

    // Removes and returns the first object; null when the list is empty.
    T* RemoveHead()
    {
        Node* pNode = m_pHead;
        if (!pNode)
            return nullptr;
        m_pHead = pNode->pNext;
        if (!m_pHead)
            m_pTail = nullptr;
        --m_nCount;
        T* p = pNode->pObject;
        FreeNode(pNode);
        return p;
    }

    int GetCount() const { return m_nCount; }

    // Empties the list; the objects themselves are left alone.
    void RemoveAll()
    {
        while (m_pHead)
            RemoveHead();
    }

    const TCHAR* GetName() const { return m_pName; }

private:
    CGenericList(const CGenericList&) = delete;
    CGenericList& operator=(const CGenericList&) = delete;

    struct Node
    {
        Node* pNext;
        T* pObject;
    };

    Node* NewNode()
    {
        if (m_pFree) {
            Node* pNode = m_pFree;
            m_pFree = pNode->pNext;
            --m_nFree;
            return pNode;
        }
        return new Node;
    }

    void FreeNode(Node* pNode)
    {
        if (m_nFree < m_nCache) {
            pNode->pNext = m_pFree;
            m_pFree = pNode;
            ++m_nFree;
        } else {
            delete pNode;
        }
    }

    const TCHAR* m_pName;
    Node* m_pHead;
    Node* m_pTail;
    int m_nCount;
    Node* m_pFree;
    int m_nFree;
    int m_nCache;
};
