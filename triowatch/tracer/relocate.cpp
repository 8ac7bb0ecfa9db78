// SPDX-License-Identifier: MIT
// Zydis decodes and encodes: the operand that names the page gets the
// distance to the second view added to its displacement, or, when it is
// relative to the instruction pointer, is encoded anew from its target at
// the slot's address.
#include "relocate.h"

#include <Zydis/Zydis.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace trio::relocate {
namespace {

ZydisDecoder decoder;

// Where a 64-bit general register is kept in a signal's context; -1 for
// any other.
int greg_of(ZydisRegister r) {
    switch (r) {
    case ZYDIS_REGISTER_RAX:
        return REG_RAX;
    case ZYDIS_REGISTER_RCX:
        return REG_RCX;
    case ZYDIS_REGISTER_RDX:
        return REG_RDX;
    case ZYDIS_REGISTER_RBX:
        return REG_RBX;
    case ZYDIS_REGISTER_RSP:
        return REG_RSP;
    case ZYDIS_REGISTER_RBP:
        return REG_RBP;
    case ZYDIS_REGISTER_RSI:
        return REG_RSI;
    case ZYDIS_REGISTER_RDI:
        return REG_RDI;
    case ZYDIS_REGISTER_R8:
        return REG_R8;
    case ZYDIS_REGISTER_R9:
        return REG_R9;
    case ZYDIS_REGISTER_R10:
        return REG_R10;
    case ZYDIS_REGISTER_R11:
        return REG_R11;
    case ZYDIS_REGISTER_R12:
        return REG_R12;
    case ZYDIS_REGISTER_R13:
        return REG_R13;
    case ZYDIS_REGISTER_R14:
        return REG_R14;
    case ZYDIS_REGISTER_R15:
        return REG_R15;
    default:
        return -1;
    }
}

// The address a memory operand names, from the registers it ran with; false
// for a segment's or a vector's, which cannot be told here.
bool address_of(const ZydisDecodedInstruction &instruction, const ZydisDecodedOperand &operand,
                std::uintptr_t pc, const greg_t *gregs, std::uintptr_t &address) {
    const ZydisDecodedOperandMem &mem = operand.mem;
    if (mem.type != ZYDIS_MEMOP_TYPE_MEM || mem.segment == ZYDIS_REGISTER_FS ||
        mem.segment == ZYDIS_REGISTER_GS) {
        return false;
    }
    auto at = static_cast<std::uint64_t>(mem.disp.value);
    if (mem.base == ZYDIS_REGISTER_RIP) {
        at += pc + instruction.length;
    } else if (mem.base != ZYDIS_REGISTER_NONE) {
        const int base = greg_of(mem.base);
        if (base < 0) {
            return false;
        }
        at += static_cast<std::uint64_t>(gregs[base]);
    }
    if (mem.index != ZYDIS_REGISTER_NONE) {
        const int index = greg_of(mem.index);
        if (index < 0) {
            return false;
        }
        at += static_cast<std::uint64_t>(gregs[index]) * mem.scale;
    }
    address = at;
    return true;
}

bool decode_bytes(const std::uint8_t *bytes, std::size_t length,
                  ZydisDecodedInstruction &instruction,
                  ZydisDecodedOperand (&operands)[ZYDIS_MAX_OPERAND_COUNT]) {
    return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, bytes, length, &instruction, operands));
}

// The string instructions the handler makes itself, with their element's size.
void string_of(const ZydisDecodedInstruction &instruction, Instruction &out) {
    struct Known {
        ZydisMnemonic mnemonic;
        Instruction::String string;
        std::size_t element;
    };
    static constexpr Known kKnown[] = {
        {ZYDIS_MNEMONIC_STOSB, Instruction::Store, 1},
        {ZYDIS_MNEMONIC_STOSW, Instruction::Store, 2},
        {ZYDIS_MNEMONIC_STOSD, Instruction::Store, 4},
        {ZYDIS_MNEMONIC_STOSQ, Instruction::Store, 8},
        {ZYDIS_MNEMONIC_MOVSB, Instruction::Move, 1},
        {ZYDIS_MNEMONIC_MOVSW, Instruction::Move, 2},
        {ZYDIS_MNEMONIC_MOVSD, Instruction::Move, 4},
        {ZYDIS_MNEMONIC_MOVSQ, Instruction::Move, 8},
    };
    // A 32-bit address size would wrap the registers at 4 GiB: left to stepping.
    if (instruction.address_width != 64) {
        return;
    }
    for (const Known &k : kKnown) {
        if (k.mnemonic == instruction.mnemonic) {
            out.string = k.string;
            out.element = k.element;
            out.repeated = (instruction.attributes & ZYDIS_ATTRIB_HAS_REP) != 0;
        }
    }
}

// A cmpxchg or an xadd with no lock prefix is no atomic: the processor
// locks only an xchg by itself.
bool is_atomic(const ZydisDecodedInstruction &instruction,
               const ZydisDecodedOperand (&operands)[ZYDIS_MAX_OPERAND_COUNT]) {
    if ((instruction.attributes & ZYDIS_ATTRIB_HAS_LOCK) != 0) {
        return true;
    }
    if (instruction.mnemonic != ZYDIS_MNEMONIC_XCHG) {
        return false;
    }
    for (int i = 0; i < instruction.operand_count_visible; ++i) {
        if (operands[i].type == ZYDIS_OPERAND_TYPE_MEMORY) {
            return true;
        }
    }
    return false;
}

} // namespace

bool atomic_at(std::uintptr_t at) {
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the program's own code, mapped readable
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(at);
    return decode_bytes(bytes, 15, instruction, operands) && is_atomic(instruction, operands);
}

bool init() {
    return ZYAN_SUCCESS(
        ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64));
}

bool decode(std::uintptr_t pc, const greg_t *gregs, std::uintptr_t low, std::uintptr_t high,
            Instruction &out) {
    out = {};
    out.at = pc;
    // Read by the kernel when the instruction may end where the code's
    // mapping does; within the page it runs from, read as it stands.
    ssize_t read = sizeof out.bytes;
    constexpr std::uintptr_t kPage = 4096;
    if (pc % kPage <= kPage - sizeof out.bytes) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the faulting instruction's address
        std::memcpy(out.bytes, reinterpret_cast<const void *>(pc), sizeof out.bytes);
    } else {
        iovec local{out.bytes, sizeof out.bytes};
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the faulting instruction's address
        iovec remote{reinterpret_cast<void *>(pc), sizeof out.bytes};
        read = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    }
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    if (read <= 0 ||
        !decode_bytes(out.bytes, static_cast<std::size_t>(read), instruction, operands)) {
        return false;
    }
    out.length = instruction.length;
    out.atomic = is_atomic(instruction, operands);
    int in_page = 0;
    bool named = true; // every access to the page is one the encoding names
    for (int i = 0; i < instruction.operand_count; ++i) {
        const ZydisDecodedOperand &operand = operands[i];
        if (operand.type != ZYDIS_OPERAND_TYPE_MEMORY ||
            operand.mem.type == ZYDIS_MEMOP_TYPE_AGEN || operand.mem.type == ZYDIS_MEMOP_TYPE_MIB) {
            continue;
        }
        std::uintptr_t at = 0;
        if (!address_of(instruction, operand, pc, gregs, at)) {
            named = false; // it may be in the page, for all that can be told
            continue;
        }
        const std::size_t size = operand.size / 8U;
        if (at + size <= low || at >= high) {
            continue;
        }
        ++in_page;
        named = named && i < instruction.operand_count_visible &&
                operand.visibility == ZYDIS_OPERAND_VISIBILITY_EXPLICIT;
        out.operand = i;
        if (out.count < kMaxAccesses) {
            const bool writes = (operand.actions & ZYDIS_OPERAND_ACTION_WRITE) != 0;
            const bool maybe = (operand.actions & ZYDIS_OPERAND_ACTION_CONDWRITE) != 0;
            out.accesses[out.count++] = {at, size,
                                         (operand.actions & ZYDIS_OPERAND_ACTION_MASK_READ) != 0,
                                         writes || maybe, maybe && !writes};
        }
    }
    const ZydisInstructionCategory category = instruction.meta.category;
    if (category == ZYDIS_CATEGORY_STRINGOP) {
        string_of(instruction, out);
    }
    out.movable = in_page == 1 && named && category != ZYDIS_CATEGORY_CALL &&
                  category != ZYDIS_CATEGORY_RET && category != ZYDIS_CATEGORY_STRINGOP;
    return true;
}

namespace {

// Each instruction of the code at [begin, end), decoded from end to end,
// with the address of the one after it, and each memory operand of it
// relative to the instruction, with the place it names.
template <typename Each>
void each_rip_operand(std::uintptr_t begin, std::uintptr_t end, Each &&each) {
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    for (std::uintptr_t pc = begin; pc < end;) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the program's own code, mapped readable
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(pc);
        if (!decode_bytes(bytes, std::min<std::size_t>(15, end - pc), instruction, operands)) {
            ++pc; // padding, or data among the code
            continue;
        }
        const std::uintptr_t at = pc;
        pc += instruction.length;
        for (int i = 0; i < instruction.operand_count_visible; ++i) {
            const ZydisDecodedOperand &o = operands[i];
            if (o.type == ZYDIS_OPERAND_TYPE_MEMORY && o.mem.base == ZYDIS_REGISTER_RIP &&
                o.mem.index == ZYDIS_REGISTER_NONE &&
                each(at, pc, o, pc + static_cast<std::uintptr_t>(o.mem.disp.value))) {
                break;
            }
        }
    }
}

} // namespace

void each_named_place(std::uintptr_t begin, std::uintptr_t end,
                      void (*named)(std::uintptr_t at, std::size_t size)) {
    each_rip_operand(begin, end,
                     [named](std::uintptr_t, std::uintptr_t, const ZydisDecodedOperand &o,
                             std::uintptr_t place) {
                         // An address taken (lea) names it too: without
                         // optimisation an atomic's members are calls that
                         // get the address.
                         if (o.mem.type == ZYDIS_MEMOP_TYPE_MEM ||
                             o.mem.type == ZYDIS_MEMOP_TYPE_AGEN) {
                             named(place, o.size / 8U);
                         }
                         return false;
                     });
}

void each_naming(std::uintptr_t begin, std::uintptr_t end, std::uintptr_t low, std::uintptr_t high,
                 void (*found)(std::uintptr_t at, std::uintptr_t next)) {
    each_rip_operand(begin, end,
                     [=](std::uintptr_t at, std::uintptr_t next, const ZydisDecodedOperand &o,
                         std::uintptr_t place) {
                         const bool names = o.mem.type == ZYDIS_MEMOP_TYPE_MEM && place < high &&
                                            low < place + o.size / 8U;
                         if (names) {
                             found(at, next);
                         }
                         return names;
                     });
}

namespace {

// The bytes of a register, general or vector, as the context holds them;
// null for any other.
const std::uint8_t *register_bytes(ZydisRegister r, const ucontext_t *context) {
    const ZydisRegister whole = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, r);
    if (const int g = greg_of(whole); g >= 0) {
        // The high byte registers (ah) are not their register's first byte.
        const bool high_byte = r == ZYDIS_REGISTER_AH || r == ZYDIS_REGISTER_BH ||
                               r == ZYDIS_REGISTER_CH || r == ZYDIS_REGISTER_DH;
        return high_byte ? nullptr
                         : reinterpret_cast<const std::uint8_t *>(&context->uc_mcontext.gregs[g]);
    }
    const int xmm = static_cast<int>(r) - static_cast<int>(ZYDIS_REGISTER_XMM0);
    if (xmm >= 0 && xmm < 16 && context->uc_mcontext.fpregs != nullptr) {
        return reinterpret_cast<const std::uint8_t *>(&context->uc_mcontext.fpregs->_xmm[xmm]);
    }
    return nullptr;
}

} // namespace

Moved moved_by(std::uintptr_t at, std::uintptr_t field, const ucontext_t *context) {
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the program's own code, mapped readable
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(at);
    if (!decode_bytes(bytes, 15, instruction, operands) ||
        (instruction.mnemonic != ZYDIS_MNEMONIC_MOV &&
         instruction.mnemonic != ZYDIS_MNEMONIC_MOVD &&
         instruction.mnemonic != ZYDIS_MNEMONIC_MOVQ &&
         instruction.mnemonic != ZYDIS_MNEMONIC_MOVDQU &&
         instruction.mnemonic != ZYDIS_MNEMONIC_MOVDQA &&
         instruction.mnemonic != ZYDIS_MNEMONIC_MOVUPS &&
         instruction.mnemonic != ZYDIS_MNEMONIC_MOVAPS) ||
        instruction.operand_count_visible != 2) {
        return {};
    }
    // A move of whole registers: one operand the memory, the other a
    // register or an immediate, whose bytes are those the memory got or gave.
    const ZydisDecodedOperand &to = operands[0];
    const ZydisDecodedOperand &from = operands[1];
    const bool store = to.type == ZYDIS_OPERAND_TYPE_MEMORY;
    const ZydisDecodedOperand &mem = store ? to : from;
    const ZydisDecodedOperand &other = store ? from : to;
    if (mem.type != ZYDIS_OPERAND_TYPE_MEMORY || mem.mem.base != ZYDIS_REGISTER_RIP ||
        mem.mem.index != ZYDIS_REGISTER_NONE) {
        return {};
    }
    const std::uintptr_t begin =
        at + instruction.length + static_cast<std::uintptr_t>(mem.mem.disp.value);
    const std::size_t size = mem.size / 8U;
    if (field < begin || field + 4 > begin + size) {
        return {};
    }
    const std::size_t offset = field - begin;
    Moved result;
    if (other.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && store) {
        // Sign-extended to the operand's size, as the processor stores it.
        const std::uint64_t value = other.imm.value.u;
        result.value = static_cast<std::uint32_t>(offset >= 8 ? 0 : value >> (8 * offset));
    } else if (other.type == ZYDIS_OPERAND_TYPE_REGISTER) {
        const std::uint8_t *held = register_bytes(other.reg.value, context);
        if (held == nullptr) {
            return {};
        }
        std::memcpy(&result.value, held + offset, sizeof result.value);
    } else {
        return {};
    }
    result.known = true;
    result.stored = store;
    result.read = !store;
    return result;
}

std::size_t encode(const Instruction &instruction, long long delta, std::uintptr_t at,
                   std::uint8_t *out, std::size_t room) {
    ZydisDecodedInstruction decoded;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    if (!instruction.movable ||
        !decode_bytes(instruction.bytes, instruction.length, decoded, operands)) {
        return 0;
    }
    ZydisEncoderRequest request;
    if (!ZYAN_SUCCESS(ZydisEncoderDecodedInstructionToEncoderRequest(
            &decoded, operands, decoded.operand_count_visible, &request))) {
        return 0;
    }
    ZydisEncoderOperand &mem = request.operands[instruction.operand];
    if (mem.mem.base == ZYDIS_REGISTER_RIP) {
        // The encoder takes the target itself and works out the distance.
        mem.mem.displacement = static_cast<ZyanI64>(instruction.at + instruction.length) +
                               operands[instruction.operand].mem.disp.value + delta;
    } else {
        const long long moved = mem.mem.displacement + delta;
        if (moved < INT32_MIN || moved > INT32_MAX) {
            return 0;
        }
        mem.mem.displacement = moved;
    }
    ZyanUSize length = room;
    if (!ZYAN_SUCCESS(ZydisEncoderEncodeInstructionAbsolute(&request, out, &length, at))) {
        return 0;
    }
    return length;
}

} // namespace trio::relocate
