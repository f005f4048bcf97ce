#pragma once
// Process-wide settings that change how fast Corvane serves, never what it answers.

namespace grpc {
class ServerBuilder;
}

namespace corvane::server {

// Turns off Abseil's mutex deadlock detection. Debian's Abseil is built with it on, so
// every lock of every gRPC mutex also updated one process-wide lock graph under one
// global lock: a few per cent of the CPU alone, and a point where all calls queue.
// Call once, before the first gRPC object is made.
void tuneProcess();

// How many idle threads the synchronous server keeps waiting for calls. gRPC's default
// keeps at most two: a thread that ends a call above that exits, so that under load
// almost every call started a thread and another one ended (stack mapped and unmapped,
// the TLB flushed on every CPU). Kept threads still end after a quiet while, so the
// idle process stays small. Each call still runs on a thread of its own.
void tuneServer(grpc::ServerBuilder& builder);

}  // namespace corvane::server
