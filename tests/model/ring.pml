/*
 * The receive ring of one port, as driver/rx_ring.h and driver/transfer.cpp run it:
 * the interrupt routine pushes numbered frames, one client pops and clears, and the
 * two interleave freely at every shared access.
 *
 * Shared state, as in the driver:
 *   ringIn, ringOut, tag   the position word; one atomic block stands for one 64-bit
 *                          load or compare-and-swap of the word
 *   slotA[i], slotB[i]     slot i; a frame number stored in two fields, each written
 *                          and read on its own, in either order (relaxed accesses may
 *                          be reordered among themselves), so a torn copy shows as
 *                          slotA != slotB
 *   dropped, cleared       the ringDropped and ringCleared counters
 *
 * Build switches (spin -D...):
 *   N=3|4           slots in the ring (holds N-1 frames)
 *   PUSHES          frames the routine pushes (numbered 1..PUSHES)
 *   CLIENT_OPS      pops and clears the client makes while the routine runs
 *   CLEARS          of which at most this many are clears
 *   CLIENTS=1|2     client threads popping and clearing the same port
 *   LITERAL         the two-index protocol instead: ringIn and ringOut as separate
 *                   variables read and written with plain loads and stores, the pop
 *                   storing ringOut after its copy, the push storing ringIn then
 *                   ringOut, the clear storing ringOut := 0 then ringIn := 0
 *   NOTAG           the one-word protocol without its change tag (shows the ABA)
 *   RELAXED         the publishing swap without release order: the routine's stores
 *                   to the slot may become visible only after the swap that moves
 *                   ringIn past it (as a processor with a store buffer that does
 *                   not keep store order lets them), so a client may find the
 *                   index moved before the frame is there
 *
 * Checked: every delivered frame is complete, was published, is delivered once and
 * in arrival order; every pushed frame ends delivered, dropped or cleared, exactly
 * one of them, and the counters agree; in every state the slots from ringOut up to
 * ringIn hold complete published frames in arrival order, no more than N-1, and
 * nothing else is pending. The routine's only loop is its compare-and-swap retry,
 * which fails only when the client moved the word.
 */

#ifndef N
#define N 3
#endif
#ifndef PUSHES
#define PUSHES 6
#endif
#ifndef CLIENT_OPS
#define CLIENT_OPS 4
#endif
#ifndef CLEARS
#define CLEARS 2
#endif
#ifndef CLIENTS
#define CLIENTS 1
#endif

#define NEXT(x) (((x) + 1) % N)
#define FILL(i, o) (((i) + N - (o)) % N)

#define PENDING 0
#define DELIVERED 1
#define DROPPED 2
#define CLEARED 3

byte ringIn;
byte ringOut;
byte tag;
byte slotA[N];
byte slotB[N];
byte dropped;
byte cleared;

/* Ghost state: what the protocol is supposed to mean. */
byte held[N];          /* frame published into each slot */
byte fate[PUSHES + 1]; /* PENDING until delivered, dropped or cleared */
byte published;        /* frames published so far */
byte pending;          /* published frames neither delivered nor dropped nor cleared */
byte lastDelivered;
byte delivered;
bool routineDone;
byte clientsDone;

#ifdef NOTAG
#define TAG_SAME(t) true
#else
#define TAG_SAME(t) (tag == (t))
#endif

/* One compare-and-swap of the word: on success the move and a new tag, on failure
 * the word as it is now, in the caller's snapshot. */
#define CAS(si, so, st, ni, no, ok)                                  \
    if                                                               \
    :: ringIn == si && ringOut == so && TAG_SAME(st) ->              \
        ringIn = ni; ringOut = no; tag++; ok = true                  \
    :: else -> si = ringIn; so = ringOut; st = tag; ok = false       \
    fi

#define LOAD_WORD(si, so, st) atomic { si = ringIn; so = ringOut; st = tag }

/* Field-wise slot accesses, each field one step, in either order. */
inline WriteSlot(s, f) {
    if
    :: slotA[s] = f; slotB[s] = f
    :: slotB[s] = f; slotA[s] = f
    fi
}
inline ReadSlot(s, x, y) {
    if
    :: x = slotA[s]; y = slotB[s]
    :: y = slotB[s]; x = slotA[s]
    fi
}

/* Bookkeeping at the moment a frame is published into slot s. */
inline Published(s, f) {
    held[s] = f;
    published++;
    pending++
}

/* Bookkeeping for the oldest frame, in slot s, dropped on a full ring. */
inline Dropped(s) {
    assert(fate[held[s]] == PENDING);
    fate[held[s]] = DROPPED;
    pending--
}

/* The client has the frame copied as (x, y) from slot s and has just moved past it. */
inline Delivered(s, x, y) {
    assert(x == y);                 /* not torn */
    assert(x >= 1 && x <= PUSHES);  /* a frame, not an empty slot */
    assert(fate[x] == PENDING);     /* not delivered before, not dropped, not cleared */
    assert(x > lastDelivered);      /* arrival order */
#ifndef LITERAL
    assert(x == held[s]);           /* the frame published there */
#endif
    fate[x] = DELIVERED;
    lastDelivered = x;
    delivered++;
    pending--
}

#ifndef LITERAL

proctype Routine() {
    byte f = 1;
    byte si, so, st, filled, ni, no, x, y;
    bool ok, wasFull, late;
    do
    :: f > PUSHES -> break
    :: else ->
        LOAD_WORD(si, so, st);
        filled = si;
#ifdef RELAXED
        /* Without release order the slot's stores may be seen before the swap, or
         * only after it. */
        if
        :: WriteSlot(filled, f); late = false
        :: late = true
        fi;
#else
        WriteSlot(filled, f);
#endif
        do
        :: true ->
            if
            :: si != filled ->
                /* A clear moved ringIn: carry the frame over, field by field. */
                x = slotA[filled]; slotA[si] = x;
                y = slotB[filled]; slotB[si] = y;
                filled = si
            :: else
            fi;
            atomic {
                ni = NEXT(si);
                wasFull = (ni == so);
                no = (wasFull -> NEXT(so) : so);
                CAS(si, so, st, ni, no, ok);
                if
                :: ok ->
                    if
                    :: wasFull -> Dropped(so)
                    :: else
                    fi;
                    Published(filled, f)
                :: else
                fi
            }
            if
            :: ok -> break
            :: else
            fi
        od;
#ifdef RELAXED
        if
        :: late -> WriteSlot(filled, f)
        :: else
        fi;
#endif
        if
        :: wasFull -> dropped++
        :: else
        fi;
        f++
    od;
    routineDone = true
}

/* Copies slot ringOut, then moves ringOut on; retries when the word moved. */
inline Pop(isEmpty) {
    LOAD_WORD(si, so, st);
    do
    :: si == so -> isEmpty = true; break
    :: else ->
        ReadSlot(so, x, y);
        atomic {
            CAS(si, so, st, si, NEXT(so), ok);
            if
            :: ok -> Delivered(so, x, y)
            :: else
            fi
        }
        if
        :: ok -> isEmpty = false; break
        :: else
        fi
    od
}

/* Sets both indices to 0 in one move; counts what it emptied. Only a ring already at
 * (0, 0) is left as it is: an empty ring elsewhere starts again at slot 0 too. */
inline Clear() {
    LOAD_WORD(si, so, st);
    n = 0;
    do
    :: si == 0 && so == 0 -> break
    :: else ->
        atomic {
            CAS(si, so, st, 0, 0, ok);
            if
            :: ok ->
                n = FILL(si, so);
                j = so;
                do
                :: j == si -> break
                :: else ->
                    assert(fate[held[j]] == PENDING);
                    fate[held[j]] = CLEARED;
                    j = NEXT(j)
                od;
                pending = 0
            :: else
            fi
        }
        if
        :: ok -> break
        :: else
        fi
    od;
    cleared = cleared + n
}

#else /* LITERAL */

proctype Routine() {
    byte f = 1;
    byte i, o, ni;
    bool wasFull;
    do
    :: f > PUSHES -> break
    :: else ->
        i = ringIn;
        o = ringOut;
        WriteSlot(i, f);
        ni = NEXT(i);
        wasFull = (ni == o);
        atomic { ringIn = ni; Published(i, f) }
        if
        :: wasFull ->
            atomic { ringOut = NEXT(o); Dropped(o) };
            dropped++
        :: else
        fi;
        f++
    od;
    routineDone = true
}

inline Pop(isEmpty) {
    so = ringOut;
    if
    :: so == ringIn -> isEmpty = true
    :: else ->
        ReadSlot(so, x, y);
        atomic { ringOut = NEXT(so); Delivered(so, x, y) };
        isEmpty = false
    fi
}

/* Counts what the ring holds, then stores ringOut := 0 and ringIn := 0. */
inline Clear() {
    so = ringOut;
    si = ringIn;
    n = FILL(si, so);
    ringOut = 0;
    ringIn = 0;
    j = so;
    d_step {
        do
        :: j == si -> break
        :: else ->
            if
            :: fate[held[j]] == PENDING -> fate[held[j]] = CLEARED; pending--
            :: else
            fi;
            j = NEXT(j)
        od
    }
    cleared = cleared + n
}

#endif /* LITERAL */

proctype Client() {
    byte ops = 0, clears = 0;
    byte si, so, st, x, y, n, j;
    bool ok, isEmpty, isLast;
    do
    :: ops == CLIENT_OPS -> break
    :: ops < CLIENT_OPS -> Pop(isEmpty); ops++
    :: ops < CLIENT_OPS && clears < CLEARS -> Clear(); clears++; ops++
    od;
    /* The last client to finish drains what is left once the routine has stopped,
     * then checks the whole account. */
    atomic {
        clientsDone++;
        isLast = (clientsDone == CLIENTS)
    }
    if
    :: isLast ->
        routineDone;
        do
        :: Pop(isEmpty);
            if
            :: isEmpty -> break
            :: else
            fi
        od;
        assert(published == PUSHES);
        assert(delivered + dropped + cleared == PUSHES);
        j = 1;
        do
        :: j > PUSHES -> break
        :: else -> assert(fate[j] != PENDING); j++
        od
    :: else
    fi
}

#ifndef LITERAL
/* Checks the ring's invariant in whatever state it runs: the exhaustive search tries
 * it in every reachable state. */
active proctype Monitor() {
    byte j;
    d_step {
        assert(FILL(ringIn, ringOut) == pending);
        assert(pending <= N - 1);
        j = ringOut;
        do
        :: j == ringIn -> break
        :: else ->
            assert(slotA[j] == held[j] && slotB[j] == held[j]);
            assert(fate[held[j]] == PENDING);
            if
            :: NEXT(j) != ringIn -> assert(held[j] < held[NEXT(j)])
            :: else
            fi;
            j = NEXT(j)
        od
    }
}
#endif

init {
    byte c = 0;
    atomic {
        run Routine();
        do
        :: c < CLIENTS -> run Client(); c++
        :: else -> break
        od
    }
}
