/* VORN-CAN driver library: the public interface for client programs.
 *
 * Every export is a plain stdcall function exported under its decorated name
 * (an underscore, the name, '@' and the argument byte count). Board and port
 * arguments count by their low 8 bits; flags passed in count as set when
 * nonzero. Output variables are written only when the result is CAN_Success.
 *
 * docs/API.md describes each export (arguments, results, the codes it returns),
 * the records' layouts, the bit-rate rows a baudIndex selects and the order in
 * which a client calls the exports.
 */
#ifndef VORNCAN_VORNCAN_H
#define VORNCAN_VORNCAN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define VORNCAN_CALL __stdcall
#else
#define VORNCAN_CALL
#endif

#if defined(__cplusplus)
#define VORNCAN_EXTERN_C extern "C"
#define VORNCAN_ALIGN8 alignas(8)
#define VORNCAN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define VORNCAN_ALIGNOF(type) alignof(type)
#else
#define VORNCAN_EXTERN_C
#define VORNCAN_ALIGN8 _Alignas(8)
#define VORNCAN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define VORNCAN_ALIGNOF(type) _Alignof(type)
#endif

/* Result codes. No export returns 16. */
enum {
    CAN_Success = 0,
    CAN_WindowMapFailed = 1,
    CAN_BoardStateWrong = 2,
    CAN_BoardOutOfRange = 3,
    CAN_PortOutOfRange = 4,
    CAN_OverrunNotCleared = 5,
    CAN_EnterResetFailed = 6,
    CAN_PortInitFailed = 7,
    CAN_PortSetupFailed = 8,
    CAN_AcceptCodeFailed = 9,
    CAN_AcceptMaskFailed = 10,
    CAN_BitTimingFailed = 11,
    CAN_RxIrqOnFailed = 12,
    CAN_RxIrqOffFailed = 13,
    CAN_IrqAttachFailed = 14,
    CAN_IrqDetachFailed = 15,
    CAN_TxNotComplete = 17,
    CAN_RxEmpty = 18
};

/* One CAN message: what CAN_SendMsg reads, what CAN_ReceiveMsg fills, and
 * the layout of every receive ring slot. 32 bytes, little-endian. */
typedef struct CanPacket {             /* NOLINT(modernize-use-using): a C header */
    VORNCAN_ALIGN8 uint64_t timestamp; /* receive time in 100 ns units */
    uint8_t extended;                  /* nonzero: 29-bit identifier */
    uint8_t reserved0[3];              /* never read or written by the library */
    uint32_t id;                       /* right-aligned identifier */
    uint8_t rtr;                       /* nonzero: remote frame */
    uint8_t length;                    /* data length code; above 8 is sent as 8 */
    uint8_t data[8];
    uint8_t reserved1[6]; /* never read or written by the library */
} CanPacket;

VORNCAN_STATIC_ASSERT(sizeof(CanPacket) == 32, "CanPacket is 32 bytes");
VORNCAN_STATIC_ASSERT(VORNCAN_ALIGNOF(CanPacket) == 8, "CanPacket is 8-byte aligned");
VORNCAN_STATIC_ASSERT(offsetof(CanPacket, timestamp) == 0, "timestamp at 0");
VORNCAN_STATIC_ASSERT(offsetof(CanPacket, extended) == 8, "extended at 8");
VORNCAN_STATIC_ASSERT(offsetof(CanPacket, id) == 12, "id at 12");
VORNCAN_STATIC_ASSERT(offsetof(CanPacket, rtr) == 16, "rtr at 16");
VORNCAN_STATIC_ASSERT(offsetof(CanPacket, length) == 17, "length at 17");
VORNCAN_STATIC_ASSERT(offsetof(CanPacket, data) == 18, "data at 18");
VORNCAN_STATIC_ASSERT(offsetof(CanPacket, reserved1) == 26, "tail at 26");

/* Port configuration for CAN_Config: 12 bytes, read one byte at a time, so
 * it needs no alignment. acceptanceCode and acceptanceMask are little-endian. */
#pragma pack(push, 1)
typedef struct CanPortConfig { /* NOLINT(modernize-use-using): a C header */
    uint32_t acceptanceCode;   /* ACR0..ACR3, ACR0 the least significant byte */
    uint32_t acceptanceMask;   /* AMR0..AMR3; a 1 bit means "don't care" */
    uint8_t baudIndex;         /* 0: btr0/btr1 as given; 1..8: a fixed bit-rate row */
    uint8_t btr0;
    uint8_t btr1;
    uint8_t reserved; /* not read */
} CanPortConfig;
#pragma pack(pop)

VORNCAN_STATIC_ASSERT(sizeof(CanPortConfig) == 12, "CanPortConfig is 12 bytes");
VORNCAN_STATIC_ASSERT(VORNCAN_ALIGNOF(CanPortConfig) == 1, "CanPortConfig is byte-packed");
VORNCAN_STATIC_ASSERT(offsetof(CanPortConfig, acceptanceCode) == 0, "acceptanceCode at 0");
VORNCAN_STATIC_ASSERT(offsetof(CanPortConfig, acceptanceMask) == 4, "acceptanceMask at 4");
VORNCAN_STATIC_ASSERT(offsetof(CanPortConfig, baudIndex) == 8, "baudIndex at 8");
VORNCAN_STATIC_ASSERT(offsetof(CanPortConfig, btr0) == 9, "btr0 at 9");
VORNCAN_STATIC_ASSERT(offsetof(CanPortConfig, btr1) == 10, "btr1 at 10");

/* Board information (start-up scan). */
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_GetDllVersion(void);
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_TotalBoard(void);
VORNCAN_EXTERN_C uint64_t VORNCAN_CALL CAN_GetSystemFreq(void);
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_GetBoardInf(uint32_t board, uint32_t* vendor, uint32_t* device,
                                                       uint32_t* subVendor, uint32_t* subSystem,
                                                       uint32_t* reserved, uint32_t* irq);
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_GetCardPortNum(uint32_t board, uint8_t* ports);

/* Activation and close. */
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_ActiveBoard(uint32_t board);
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_BoardIsActive(uint32_t board);
VORNCAN_EXTERN_C void VORNCAN_CALL CAN_Exit(uint32_t board);
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_CloseBoard(uint32_t board);

/* Port set-up. */
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_Reset(uint32_t board, uint32_t port);
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_Init(uint32_t board, uint32_t port);
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_ConfigWithoutStruct(uint32_t board, uint32_t port,
                                                               uint32_t acceptanceCode,
                                                               uint32_t acceptanceMask, uint32_t baudIndex,
                                                               uint32_t btr0, uint32_t btr1);
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_Config(uint32_t board, uint32_t port, const CanPortConfig* config);

/* Status and raw register access. */
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_Status(uint32_t board, uint32_t port, uint8_t* status);
VORNCAN_EXTERN_C uint8_t VORNCAN_CALL CAN_InputByte(uint32_t board, uint32_t port, uint32_t offset);
VORNCAN_EXTERN_C void VORNCAN_CALL CAN_OutputByte(uint32_t board, uint32_t port, uint32_t offset,
                                                  uint32_t value);
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_ClearDataOverrun(uint32_t board, uint32_t port);

/* Sending. */
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_SendWithoutStruct(uint32_t board, uint32_t port, uint32_t extended,
                                                             uint32_t id, uint32_t rtr, uint32_t length,
                                                             const uint8_t* data);
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_SendMsg(uint32_t board, uint32_t port, const CanPacket* packet);

/* Receiving. */
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_ReceiveWithoutStruct(uint32_t board, uint32_t port,
                                                                uint8_t* extended, uint32_t* id, uint8_t* rtr,
                                                                uint8_t* length, uint8_t* data,
                                                                uint32_t* stampHigh, uint32_t* stampLow);
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_ReceiveMsg(uint32_t board, uint32_t port, CanPacket* packet);
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_RxMsgCount(uint32_t board, uint32_t port);
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_ClearSoftBuffer(uint32_t board, uint32_t port);

/* Interrupts. */
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_InstallIrq(uint32_t board);
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_RemoveIrq(uint32_t board);
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_IrqStatus(uint32_t board, uint8_t* installed);
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_EnableRxIrq(uint32_t board, uint32_t port);
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_DisableRxIrq(uint32_t board, uint32_t port);
VORNCAN_EXTERN_C uint16_t VORNCAN_CALL CAN_RxIrqStatus(uint32_t board, uint32_t port, uint8_t* enabled);

#endif /* VORNCAN_VORNCAN_H */
