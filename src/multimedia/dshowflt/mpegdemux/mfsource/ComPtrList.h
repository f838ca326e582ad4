#pragma once
#include "List.h"

namespace MediaFoundationSamples {

// A list that keeps one reference to each of its COM items. Null items are
// refused with E_POINTER unless NullOk is true. GetItem hands out a new
// reference; RemoveItem passes the list's reference to out, or releases it.
template <class T, bool NullOk = false> class ComPtrList : public List<T*>
{
public:
    typedef typename List<T*>::Node Node;

    ~ComPtrList() override { ReleaseAll(); }

    HRESULT InsertAfter(T* item, Node* node) override
    {
        if (!item && !NullOk)
            return E_POINTER;
        if (item)
            item->AddRef();
        HRESULT hr = List<T*>::InsertAfter(item, node);
        if (FAILED(hr) && item)
            item->Release();
        return hr;
    }
    HRESULT GetItem(const Node* node, T** out) override
    {
        HRESULT hr = List<T*>::GetItem(node, out);
        if (SUCCEEDED(hr) && *out)
            (*out)->AddRef();
        return hr;
    }
    HRESULT RemoveItem(Node* node, T** out) override
    {
        T* item = nullptr;
        HRESULT hr = List<T*>::RemoveItem(node, &item);
        if (FAILED(hr))
            return hr;
        if (out)
            *out = item;
        else if (item)
            item->Release();
        return S_OK;
    }
    void Clear() override { ReleaseAll(); }

private:
    void ReleaseAll()
    {
        Node* n = this->m_anchor.next;
        while (n != &this->m_anchor) {
            if (n->item)
                n->item->Release();
            n->item = nullptr;
            n = n->next;
        }
        this->FreeNodes();
    }
};

}  // namespace MediaFoundationSamples
