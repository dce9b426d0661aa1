// zList and zListNode: the foundation library's intrusive, self-locking doubly linked list.
#ifndef ZKIT_ZLIST_H
#define ZKIT_ZLIST_H

#include <assert.h>
#include <stdint.h>

#include "zlock.h"

namespace zkit {

template <class T>
class zListNode;

// What a node knows of the list that holds it: enough to take itself out of it, whatever the
// list's lock policy. Owns nothing; Remove follows the list's own thread rules.
template <class T>
class zListBase {
  public:
    virtual int Remove(zListNode<T>* node) = 0;

  protected:
    ~zListBase() = default;
};

// The link embedded in every listed object; points back at that object. Owns nothing. It is in
// at most one list at a time; its links are changed only by that list, under the list's lock.
// Destroying a node does not unlink it: a listed object leaves its list before it is destroyed.
template <class T>
class zListNode {
  public:
    explicit zListNode(T* data)
        : m_pNext(nullptr), m_pPrev(nullptr), m_pList(nullptr), m_pData(data) {}
    virtual ~zListNode() {
        m_pNext = nullptr;
        m_pPrev = nullptr;
        m_pData = nullptr;
    }
    zListNode(const zListNode&) = delete;
    zListNode& operator=(const zListNode&) = delete;

    zListNode* GetNext() const { return m_pNext; }
    zListNode* GetPrev() const { return m_pPrev; }
    zListBase<T>* GetList() const { return m_pList; }
    T* GetData() const { return m_pData; }

    // Used by the list that links the node.
    void SetNext(zListNode* next) { m_pNext = next; }
    void SetPrev(zListNode* prev) { m_pPrev = prev; }
    void SetList(zListBase<T>* list) { m_pList = list; }

    // Takes the node out of the list that holds it (that list's Remove, under its lock); 0 when
    // it is in none.
    int Detach() {
        zListBase<T>* list = m_pList;
        return list != nullptr ? list->Remove(this) : 0;
    }

  private:
    zListNode* m_pNext;
    zListNode* m_pPrev;
    zListBase<T>* m_pList;
    T* m_pData;
};

// Links nodes embedded in other objects; never allocates and owns none of them. The newest node
// is the head, the oldest the tail. PushFront and Remove take the list's lock themselves and are
// safe from any thread; GetHead and walking are not, so a walk runs between Lock() and Unlock():
//
//     list.Lock();
//     for (zListNode<T>* node = list.GetHead(); node != nullptr;) {
//         zListNode<T>* next = node->GetNext();   // first: handling may unlink the node
//         ... handle node->GetData() ...
//         node = next;
//     }
//     list.Unlock();
//
// With zCriticalSection the lock is re-entrant, so PushFront and Remove may run during a walk on
// the walking thread. Moving a node from another list takes this list's lock, then the other's.
template <class T, class LockPolicy>
class zList : public zListBase<T> {
  public:
    zList() : m_pHead(nullptr), m_pTail(nullptr), m_iNodeCount(0) {}
    // Nodes still linked are set free rather than left pointing at a destroyed list.
    ~zList() {
        zScopedLock<LockPolicy> guard(m_lock);
        for (zListNode<T>* node = m_pHead; node != nullptr;) {
            zListNode<T>* next = node->GetNext();
            node->SetNext(nullptr);
            node->SetPrev(nullptr);
            node->SetList(nullptr);
            node = next;
        }
        m_pHead = nullptr;
        m_pTail = nullptr;
        m_iNodeCount = 0;
    }
    zList(const zList&) = delete;
    zList& operator=(const zList&) = delete;

    // No lock taken: call between Lock() and Unlock() when other threads may change the list.
    zListNode<T>* GetHead() const { return m_pHead; }
    zListNode<T>* GetTail() const { return m_pTail; }
    int32_t GetCount() const { return m_iNodeCount; }

    void Lock() { m_lock.Lock(); }
    void Unlock() { m_lock.Unlock(); }

    // Links the node at the head, first taking it out of whichever list holds it. 1, or 0 for a
    // null node. Any thread.
    int PushFront(zListNode<T>* node) {
        if (node == nullptr) {
            return 0;
        }
        zScopedLock<LockPolicy> guard(m_lock);
        if (node->GetList() == this) {
            Unlink(node);
        } else if (node->GetList() != nullptr) {
            node->Detach();
        }
        node->SetList(this);
        node->SetPrev(nullptr);
        node->SetNext(m_pHead);
        if (m_pHead != nullptr) {
            m_pHead->SetPrev(node);
        }
        m_pHead = node;
        if (m_pTail == nullptr) {
            m_pTail = node;
        }
        ++m_iNodeCount;
        return 1;
    }

    // Unlinks the node: 1, or 0 when it is null or not in this list (nothing changes). Any
    // thread.
    int Remove(zListNode<T>* node) override {
        if (node == nullptr) {
            return 0;
        }
        zScopedLock<LockPolicy> guard(m_lock);
        if (node->GetList() != this) {
            return 0;
        }
        Unlink(node);
        return 1;
    }

  private:
    // Caller holds the lock and the node is in this list.
    void Unlink(zListNode<T>* node) {
        zListNode<T>* next = node->GetNext();
        zListNode<T>* prev = node->GetPrev();
        if (next != nullptr) {
            next->SetPrev(prev);
        }
        if (prev != nullptr) {
            prev->SetNext(next);
        }
        if (node == m_pHead) {
            m_pHead = next;
        }
        if (node == m_pTail) {
            m_pTail = prev;
        }
        node->SetNext(nullptr);
        node->SetPrev(nullptr);
        node->SetList(nullptr);
        --m_iNodeCount;
        // clang-format off
        assert(m_iNodeCount>=0);
        // clang-format on
    }

    LockPolicy m_lock;
    zListNode<T>* m_pHead;
    zListNode<T>* m_pTail;
    int32_t m_iNodeCount;
};

}  // namespace zkit

#endif  // ZKIT_ZLIST_H
