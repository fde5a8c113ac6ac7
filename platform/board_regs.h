// Register map of a VORN-CAN board: the PCI bridge's local configuration
// registers in window 0, the port reset register in window 1, and the CAN
// controller of port n in window n.
#pragma once

#include <cstdint>

namespace vorncan::reg {

// Windows of a board.
inline constexpr uint32_t BridgeWindow = 0;
inline constexpr uint32_t PortResetWindow = 1;  // port 1's window, which holds PORTRST
inline constexpr uint32_t BridgeWindowLength = 128;
inline constexpr uint32_t Port1WindowLength = 512;
inline constexpr uint32_t PortWindowLength = 128;
inline constexpr uint32_t ControllerRegisters = 128;  // offsets 0..127 of a port window

// PCI configuration header.
inline constexpr uint32_t PCI_VENDOR_ID = 0x00;
inline constexpr uint32_t PCI_DEVICE_ID = 0x02;
inline constexpr uint32_t PCI_BAR0 = 0x10;
inline constexpr uint32_t PCI_SUBSYSTEM_VENDOR_ID = 0x2C;
inline constexpr uint32_t PCI_SUBSYSTEM_ID = 0x2E;
inline constexpr uint32_t PCI_INTERRUPT_LINE = 0x3C;
inline constexpr uint32_t PCI_HEADER_LENGTH = 64;
inline constexpr uint16_t PCI_NO_FUNCTION = 0xFFFF;

// Bridge, window 0: interrupt control and status (32-bit).
inline constexpr uint32_t INTCSR = 0x4C;
inline constexpr uint32_t INTCSR_LINTI1_ENABLE = 1U << 0;
inline constexpr uint32_t INTCSR_LINTI1_POLARITY = 1U << 1;
inline constexpr uint32_t INTCSR_LINTI1_STATUS = 1U << 2;
inline constexpr uint32_t INTCSR_LINTI2_ENABLE = 1U << 3;
inline constexpr uint32_t INTCSR_LINTI2_POLARITY = 1U << 4;
inline constexpr uint32_t INTCSR_LINTI2_STATUS = 1U << 5;
inline constexpr uint32_t INTCSR_PCI_INT_ENABLE = 1U << 6;
inline constexpr uint32_t INTCSR_BOARD_ON = INTCSR_LINTI1_ENABLE | INTCSR_PCI_INT_ENABLE;  // 0x41
inline constexpr uint32_t INTCSR_BOARD_OFF = 0;

// Window 1: port reset register; bit n-1 resets port n's controller.
inline constexpr uint32_t PORTRST = 0x1FF;
inline constexpr uint8_t PORTRST_ALL = 0xFF;

// CAN controller (PeliCAN mode), both modes.
inline constexpr uint32_t MOD = 0;
inline constexpr uint8_t MOD_RM = 1U << 0;   // reset mode
inline constexpr uint8_t MOD_LOM = 1U << 1;  // listen only
inline constexpr uint8_t MOD_STM = 1U << 2;  // self test
inline constexpr uint8_t MOD_AFM = 1U << 3;  // single acceptance filter
inline constexpr uint8_t MOD_SM = 1U << 4;   // sleep

inline constexpr uint32_t CMR = 1;
inline constexpr uint8_t CMR_TR = 1U << 0;   // transmission request
inline constexpr uint8_t CMR_AT = 1U << 1;   // abort transmission
inline constexpr uint8_t CMR_RRB = 1U << 2;  // release receive buffer
inline constexpr uint8_t CMR_CDO = 1U << 3;  // clear data overrun
inline constexpr uint8_t CMR_SRR = 1U << 4;  // self reception request

inline constexpr uint32_t SR = 2;
inline constexpr uint8_t SR_RBS = 1U << 0;  // receive buffer status: a frame waits
inline constexpr uint8_t SR_DOS = 1U << 1;  // data overrun
inline constexpr uint8_t SR_TBS = 1U << 2;  // transmit buffer released
inline constexpr uint8_t SR_TCS = 1U << 3;  // transmission complete
inline constexpr uint8_t SR_RS = 1U << 4;   // receiving
inline constexpr uint8_t SR_TS = 1U << 5;   // transmitting
inline constexpr uint8_t SR_ES = 1U << 6;   // error status
inline constexpr uint8_t SR_BS = 1U << 7;   // bus off

inline constexpr uint32_t IR = 3;
inline constexpr uint8_t IR_RI = 1U << 0;  // receive interrupt

inline constexpr uint32_t IER = 4;
inline constexpr uint8_t IER_RIE = 1U << 0;  // receive interrupt enable
inline constexpr uint8_t IER_ALL_OFF = 0;

inline constexpr uint32_t BTR0 = 6;
inline constexpr uint32_t BTR1 = 7;
inline constexpr uint32_t OCR = 8;
inline constexpr uint8_t OCR_NORMAL_PUSH_PULL = 0x1A;

inline constexpr uint32_t RMC = 29;
inline constexpr uint32_t RBSA = 30;
inline constexpr uint32_t CDR = 31;
inline constexpr uint8_t CDR_PELICAN = 1U << 7;

// Reset mode: acceptance code and mask, one 32-bit access each, ACR0/AMR0 the low byte.
inline constexpr uint32_t ACR0 = 16;
inline constexpr uint32_t AMR0 = 20;

// Operating mode: the frame buffer (written: transmit buffer; read: receive buffer).
inline constexpr uint32_t FRAME_BUFFER = 16;
inline constexpr uint32_t FRAME_INFO = 16;
inline constexpr uint8_t FRAME_INFO_FF = 1U << 7;   // 29-bit frame
inline constexpr uint8_t FRAME_INFO_RTR = 1U << 6;  // remote frame
inline constexpr uint8_t FRAME_INFO_DLC = 0x0F;
inline constexpr uint32_t FRAME_ID = 17;
inline constexpr uint32_t STD_DATA = 19;          // first data byte of an 11-bit frame
inline constexpr uint32_t EXT_DATA = 21;          // first data byte of a 29-bit frame
inline constexpr uint8_t STD_ID2_RTR = 1U << 4;   // register 18 of an 11-bit transmit frame
inline constexpr uint8_t EXT_ID4_RTR = 1U << 2;   // register 20 of a 29-bit transmit frame
inline constexpr uint32_t FRAME_BUFFER_END = 28;  // last register of the frame buffer
inline constexpr uint32_t MaxFrameImage = 13;

}  // namespace vorncan::reg
