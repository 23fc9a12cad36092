// Small helpers over the C vtables of webview2_windows.hpp: an owning
// reference, handlers made from functions, and wide strings the callee
// allocated with CoTaskMemAlloc.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "shell/webview2_windows.hpp"

namespace ovrin::wv2 {

// Owns one reference of a COM object.
template <class T>
class Ref {
  public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    Ref(const Ref& o) : p_(o.p_) {
        if (p_) p_->v->AddRef(p_);
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { reset(); }
    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->v->Release(p);
    }
    // Takes a new reference (for objects handed to a callback).
    static Ref share(T* p) {
        if (p) p->v->AddRef(p);
        return Ref(p);
    }
    T** put() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // QueryInterface for another interface of the same object.
    template <class U>
    Ref<U> as(const GUID& iid) const {
        Ref<U> out;
        if (p_) p_->v->QueryInterface(p_, iid, reinterpret_cast<void**>(out.put()));
        return out;
    }

  private:
    T* p_ = nullptr;
};

// A handler interface H (one Invoke) implemented by a function. It answers
// IUnknown, its own IID and, when agile, IAgileObject (toast events arrive on
// other threads).
template <class H>
class Handler : public H {
  public:
    using Fn = std::function<HRESULT(typename H::First, typename H::Second)>;

    // A new handler with one reference, which the caller owns.
    static H* make(const GUID& iid, Fn f, bool agile = false) {
        return new Handler(iid, std::move(f), agile);
    }

  private:
    Handler(const GUID& iid, Fn f, bool agile) : H{&kVtbl}, iid_(iid), f_(std::move(f)), agile_(agile) {}

    static Handler* self(H* h) { return static_cast<Handler*>(h); }
    static HRESULT STDMETHODCALLTYPE query(H* h, REFIID iid, void** out) {
        if (!out) return E_POINTER;
        if (IsEqualGUID(iid, kIID_Unknown) || IsEqualGUID(iid, self(h)->iid_) ||
            (self(h)->agile_ && IsEqualGUID(iid, kIID_AgileObject))) {
            addRef(h);
            *out = h;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    static ULONG STDMETHODCALLTYPE addRef(H* h) { return ++self(h)->refs_; }
    static ULONG STDMETHODCALLTYPE release(H* h) {
        ULONG left = --self(h)->refs_;
        if (left == 0) delete self(h);
        return left;
    }
    static HRESULT STDMETHODCALLTYPE invoke(H* h, typename H::First a, typename H::Second b) {
        return self(h)->f_(a, b);
    }
    static constexpr typename H::Vtbl kVtbl = {query, addRef, release, invoke};

    std::atomic<ULONG> refs_{1};
    GUID iid_;
    Fn f_;
    bool agile_;
};

// A handler reference made from a function.
template <class H>
Ref<H> handler(const GUID& iid, typename Handler<H>::Fn f, bool agile = false) {
    return Ref<H>(Handler<H>::make(iid, std::move(f), agile));
}

// Takes a string the callee allocated (CoTaskMemAlloc) and frees it.
inline std::wstring taken(LPWSTR s) {
    std::wstring out = s ? s : L"";
    CoTaskMemFree(s);
    return out;
}

}  // namespace ovrin::wv2
