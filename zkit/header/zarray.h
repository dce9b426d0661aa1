// zArray: the foundation library's growable array of plain elements.
#ifndef ZKIT_ZARRAY_H
#define ZKIT_ZARRAY_H

#include <stdint.h>
#include <string.h>

#include <new>

#include "zalloc.h"
#include "zexception.h"
#include "zlock.h"

namespace zkit {

// The abstract face of an array: element access by index and the element count. The defaults
// describe an array with no elements, so GetAt always throws. Owns nothing; the thread rules are
// those of the derived array.
template <class T>
class zArrayBase {
  public:
    virtual ~zArrayBase() {}
    virtual T& GetAt(int32_t) { throw zInvalidIndexException(); }
    virtual int32_t GetCount() const { return 0; }
};

// A count of elements in one allocator block with room for a capacity of them. Grows by half
// when full (32 slots the first time) and gives memory back only when a capacity request would
// leave more than half of the block empty.
//
// Elements are stored by value and moved as bytes (memmove): T must be movable that way. They are
// constructed by InsertNew/AppendNew (value-initialised) or copied in by Add/InsertAt, and
// destroyed when they leave the array. Slots past the count are raw memory.
//
// Owns its block and the elements in it; not copyable. Every changing operation holds the lock
// policy (zCriticalSection for shared arrays, zNullLock for arrays one thread owns) for its whole
// run. GetAt and GetCount take no lock: a reader that can race a writer holds Lock() itself.
//
// GetAt outside 0..count-1 throws zInvalidIndexException. A block size the allocator refuses (or
// that does not fit 32-bit sizes) throws the empty text as a bare char*, and the array keeps its
// block, capacity and count (elements a shrink request had already dropped stay dropped).
template <class T, class LockPolicy>
class zArray : public zArrayBase<T> {
  public:
    zArray() : m_pData(nullptr), m_iCapacity(0), m_iCount(0) {}
    ~zArray() override {
        Destroy(0, m_iCount);
        zFree(m_pData);
    }
    zArray(const zArray&) = delete;
    zArray& operator=(const zArray&) = delete;

    // Copies the element to the end, growing first when full; returns its index. The element may
    // be one of this array's own.
    int32_t Add(const T& element) {
        zScopedLock<LockPolicy> guard(m_lock);
        int64_t own = IndexOf(&element);
        if (m_iCount == m_iCapacity) {
            Grow();
        }
        const T* source = own >= 0 ? m_pData + own : &element;
        new (static_cast<void*>(m_pData + m_iCount)) T(*source);
        return m_iCount++;
    }

    // Copies the element in at index (clamped to the count), growing first when full, also when
    // the index then turns out negative. Returns where it went, or -1 for a negative index.
    int32_t InsertAt(int32_t index, const T& element) {
        zScopedLock<LockPolicy> guard(m_lock);
        int64_t own = IndexOf(&element);
        if (m_iCount == m_iCapacity) {
            Grow();
        }
        if (index < 0) {
            return -1;
        }
        if (index > m_iCount) {
            index = m_iCount;
        }
        if (index < m_iCount) {
            Move(index + 1, index, m_iCount - index);
            if (own >= index) {
                ++own;
            }
        }
        const T* source = own >= 0 ? m_pData + own : &element;
        new (static_cast<void*>(m_pData + index)) T(*source);
        ++m_iCount;
        return index;
    }

    // Value-initialises `count` new elements at index (clamped to the count); returns the index
    // of the first, or -1 for a negative index or count. When they do not fit, the capacity
    // becomes (count + new) x 1.5.
    int32_t InsertNew(int32_t index, int32_t count) {
        zScopedLock<LockPolicy> guard(m_lock);
        return InsertNewLocked(index, count);
    }

    int32_t AppendNew(int32_t count) {
        zScopedLock<LockPolicy> guard(m_lock);
        return InsertNewLocked(m_iCount, count);
    }

    // Removes the elements first .. end-1; a range outside the elements does nothing.
    void RemoveRange(int32_t first, int32_t end) {
        zScopedLock<LockPolicy> guard(m_lock);
        if (first < 0 || end < first || end > m_iCount) {
            return;
        }
        Destroy(first, end);
        if (end != m_iCount) {
            Move(first, end, m_iCount - end);
        }
        m_iCount -= end - first;
    }

    // Removes every element; with release, also returns the block.
    void RemoveAll(bool release) {
        zScopedLock<LockPolicy> guard(m_lock);
        Destroy(0, m_iCount);
        m_iCount = 0;
        if (release) {
            SetCapacityLocked(0);
        }
    }

    // capacity <= 0 drops every element and returns the block. A larger capacity reallocates to
    // it. A smaller one drops the elements past it and reallocates only when more than half of
    // the block would stand empty.
    void SetCapacity(int32_t capacity) {
        zScopedLock<LockPolicy> guard(m_lock);
        SetCapacityLocked(capacity);
    }

    T& GetAt(int32_t index) override {
        if (index < 0 || index >= m_iCount) {
            throw zInvalidIndexException();
        }
        return m_pData[index];
    }
    int32_t GetCount() const override { return m_iCount; }
    int32_t GetCapacity() const { return m_iCapacity; }

    // For readers that must not race a writer.
    void Lock() { m_lock.Lock(); }
    void Unlock() { m_lock.Unlock(); }

  private:
    // Index of `element` when it is one of this array's slots, else -1: a copy source inside the
    // block must be found again after the block moves.
    int64_t IndexOf(const T* element) const {
        if (m_pData == nullptr) {
            return -1;
        }
        uintptr_t begin = reinterpret_cast<uintptr_t>(m_pData);
        uintptr_t at = reinterpret_cast<uintptr_t>(element);
        if (at < begin || at >= begin + static_cast<uintptr_t>(m_iCapacity) * sizeof(T)) {
            return -1;
        }
        return static_cast<int64_t>((at - begin) / sizeof(T));
    }

    // Truncates capacity x 1.5, formed in single precision, into the 32-bit range.
    static int64_t TimesOneAndAHalf(int64_t capacity) {
        float grown = static_cast<float>(capacity) * 1.5f;
        if (grown >= 2147483647.0f) {
            return 0x7FFFFFFF;
        }
        return static_cast<int64_t>(grown);
    }

    // Room for one more element: 32 slots the first time, then half as much again. A capacity
    // of 1 would truncate to itself; a full array always gets at least one more slot.
    void Grow() {
        int64_t capacity = m_iCapacity == 0 ? 32 : TimesOneAndAHalf(m_iCapacity);
        if (capacity <= m_iCapacity) {
            capacity = static_cast<int64_t>(m_iCapacity) + 1;
        }
        if (capacity > 0x7FFFFFFF) {
            zThrowText(zTextEmpty);
        }
        SetCapacityLocked(static_cast<int32_t>(capacity));
    }

    int32_t InsertNewLocked(int32_t index, int32_t count) {
        if (index < 0 || count < 0) {
            return -1;
        }
        if (m_iCapacity - m_iCount < count) {
            int64_t needed = static_cast<int64_t>(m_iCount) + count;
            if (needed > 0x7FFFFFFF) {
                zThrowText(zTextEmpty);
            }
            int64_t capacity = TimesOneAndAHalf(needed);
            if (capacity < needed) {
                capacity = needed;
            }
            SetCapacityLocked(static_cast<int32_t>(capacity));
        }
        if (index > m_iCount) {
            index = m_iCount;
        }
        if (index < m_iCount) {
            Move(index + count, index, m_iCount - index);
        }
        for (int32_t i = 0; i < count; ++i) {
            new (static_cast<void*>(m_pData + index + i)) T();
        }
        m_iCount += count;
        return index;
    }

    void SetCapacityLocked(int32_t capacity) {
        if (capacity <= 0) {
            Destroy(0, m_iCount);
            zFree(m_pData);
            m_pData = nullptr;
            m_iCount = 0;
            m_iCapacity = 0;
            return;
        }
        if (capacity > m_iCapacity) {
            Reallocate(capacity);
            return;
        }
        if (capacity < m_iCount) {
            Destroy(capacity, m_iCount);
            m_iCount = capacity;
        }
        if (m_iCapacity - capacity > m_iCapacity / 2) {
            Reallocate(capacity);
        }
    }

    // Moves the block to `capacity` slots, keeping the elements' bytes; throws on refusal with
    // block and capacity unchanged.
    void Reallocate(int32_t capacity) {
        uint64_t bytes = static_cast<uint64_t>(capacity) * sizeof(T);
        void* block = nullptr;
        // Sizes that do not fit 32 bits are refused here; the allocator refuses what does not
        // fit with its header.
        if (bytes <= 0xFFFFFFFFu) {
            block = zRealloc(m_pData, static_cast<uint32_t>(bytes));
        }
        if (block == nullptr) {
            zThrowText(zTextEmpty);
        }
        m_pData = static_cast<T*>(block);
        m_iCapacity = capacity;
    }

    void Destroy(int32_t first, int32_t end) {
        for (int32_t i = first; i < end; ++i) {
            m_pData[i].~T();
        }
    }

    void Move(int32_t to, int32_t from, int32_t count) {
        memmove(static_cast<void*>(m_pData + to), static_cast<const void*>(m_pData + from),
                static_cast<size_t>(count) * sizeof(T));
    }

    LockPolicy m_lock;
    T* m_pData;
    int32_t m_iCapacity;
    int32_t m_iCount;
};

}  // namespace zkit

#endif  // ZKIT_ZARRAY_H
