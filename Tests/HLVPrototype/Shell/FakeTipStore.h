/*
 * Stands in for the tip store in tests: answers are plain fields, calls are written to a journal,
 * and a latch can hold each asynchronous call open. A test sets a hold flag, starts the call,
 * looks at the state in between, then opens the latch to let it finish.
 */
#pragma once

#include "HLVPrototype/Shell/Services/TipStore.h"

#include <QStringList>

#include <coroutine>
#include <utility>

namespace hlv::test {

// Holds a coroutine until the test opens it.
class Latch {
public:
    // The flag is set before resuming, so a later wait passes straight through. The handle is
    // cleared first, so the resumed coroutine may wait again.
    void open() {
        m_open = true;
        if (auto waiter = std::exchange(m_waiter, {}))
            waiter.resume();
    }
    bool isWaiting() const { return static_cast<bool>(m_waiter); }
    void close() { m_open = false; }
    auto wait() {
        struct Awaiter {
            Latch& latch;
            bool await_ready() const { return latch.m_open; }
            // Keeps one handle only: a latch serves one waiting coroutine at a time.
            void await_suspend(std::coroutine_handle<> handle) { latch.m_waiter = handle; }
            void await_resume() const {}
        };
        return Awaiter{*this};
    }

private:
    bool m_open = false;
    std::coroutine_handle<> m_waiter;
};

// A store whose answers the test sets, and whose calls can be held open until the test says.
class FakeTipStore final : public TipStore {
public:
    QCoro::Task<std::optional<std::vector<TipProduct>>> products(QStringList ids) override {
        requestedIDs.push_back(ids);
        // The request is already recorded, so a held call can be seen.
        if (holdProducts)
            co_await productsLatch.wait();
        co_return productsAnswer;
    }
    QCoro::Task<std::optional<TipPurchaseResult>> purchase(TipProduct product) override {
        journal << QStringLiteral("purchase ") + product.id;
        if (holdPurchase)
            co_await purchaseLatch.wait();
        co_return purchaseAnswer;
    }
    QCoro::Task<void> finish(TipTransaction transaction) override {
        // A held finish shows "finish" in the journal without "finished".
        journal << QStringLiteral("finish %1").arg(transaction.id);
        if (holdFinish)
            co_await finishLatch.wait();
        journal << QStringLiteral("finished %1").arg(transaction.id);
    }
    void setTransactionHandler(TransactionHandler handler) override { this->handler = std::move(handler); }

    // The store reports a transaction to the app.
    void report(VerifiedTipTransaction update) {
        if (handler)
            pending.push_back(handler(std::move(update)));
    }

    std::optional<std::vector<TipProduct>> productsAnswer;
    std::optional<TipPurchaseResult> purchaseAnswer;
    bool holdProducts = false, holdPurchase = false, holdFinish = false;
    Latch productsLatch, purchaseLatch, finishLatch;
    std::vector<QStringList> requestedIDs;
    QStringList journal;
    TransactionHandler handler;
    // Keeps the handler's tasks, so a test can follow them after report returns.
    std::vector<QCoro::Task<void>> pending;
};

} // namespace hlv::test
