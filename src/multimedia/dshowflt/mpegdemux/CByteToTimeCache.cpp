/*
 * Keeps recent conversions in a list ordered by use: a hit in Lookup and a new entry in Insert
 * both end up at the head, so the tail is the node to reuse once the list is full. Unlink and
 * PushFront do the relinking and keep the head and tail pointers right at either end.
 */
#include "CByteToTimeCache.h"
#include "PTSIntervalHelpers.h"
#include <new>

CByteToTimeCache::CByteToTimeCache(int capacity)
      : m_pHead(nullptr), m_pTail(nullptr), m_nCount(0), m_nCapacity(capacity > 0 ? capacity : 1)
{}

CByteToTimeCache::~CByteToTimeCache()
{
    Clear();
}

void CByteToTimeCache::Unlink(Node* node)
{
    if (node->prev)
        node->prev->next = node->next;
    else
        m_pHead = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        m_pTail = node->prev;
    node->next = node->prev = nullptr;
}

void CByteToTimeCache::PushFront(Node* node)
{
    node->prev = nullptr;
    node->next = m_pHead;
    if (m_pHead)
        m_pHead->prev = node;
    m_pHead = node;
    if (!m_pTail)
        m_pTail = node;
}

// An inexact search takes the first close key in order of use, which need not be the nearest one.
BOOL CByteToTimeCache::Lookup(LONGLONG key, LONGLONG* value, BOOL bExact)
{
    for (Node* n = m_pHead; n; n = n->next) {
        if (bExact ? n->key != key : !IsCloseOffset(n->key, key))
            continue;
        if (value)
            *value = n->value;
        if (n != m_pHead) {
            Unlink(n);
            PushFront(n);
        }
        return TRUE;
    }
    return FALSE;
}

// An equal key is not looked for, so it may be held twice; Lookup meets the newer node first.
HRESULT CByteToTimeCache::Insert(LONGLONG key, LONGLONG value)
{
    Node* node = nullptr;
    if (m_nCount < m_nCapacity) {
        node = new (std::nothrow) Node;
        if (node)
            ++m_nCount;
    }
    if (!node) {
        node = m_pTail;
        if (!node)
            return E_OUTOFMEMORY;
        Unlink(node);
    }
    node->key = key;
    node->value = value;
    PushFront(node);
    return S_OK;
}

void CByteToTimeCache::Clear()
{
    Node* n = m_pHead;
    while (n) {
        Node* next = n->next;
        delete n;
        n = next;
    }
    m_pHead = m_pTail = nullptr;
    m_nCount = 0;
}
