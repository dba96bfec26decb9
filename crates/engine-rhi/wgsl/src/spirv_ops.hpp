/*
 * Names the SPIR-V opcodes, enumerant values and GLSL.std.450 instruction numbers that the writer
 * emits; each numeric value is fixed by those specifications. Nothing here holds state or logic,
 * and the writer pulls the names in with a using-directive.
 */
#pragma once

// The SPIR-V numbers the writer uses (opcodes, enumerants, GLSL.std.450).

#include <cstdint>

namespace engine_rhi::wgsl::spv {

// Opcodes are 16 bits wide because an instruction's first word keeps the opcode in its low half
// and the word count in its high half.
enum Op : std::uint16_t {
    OpUndef = 1, OpName = 5, OpMemberName = 6, OpExtInstImport = 11, OpExtInst = 12, OpMemoryModel = 14, OpEntryPoint = 15,
    OpExecutionMode = 16, OpCapability = 17, OpTypeVoid = 19, OpTypeBool = 20, OpTypeInt = 21, OpTypeFloat = 22,
    OpTypeVector = 23, OpTypeMatrix = 24, OpTypeImage = 25, OpTypeSampler = 26, OpTypeSampledImage = 27,
    OpTypeArray = 28, OpTypeStruct = 30, OpTypePointer = 32, OpTypeFunction = 33, OpConstantTrue = 41,
    OpConstantFalse = 42, OpConstant = 43, OpConstantComposite = 44, OpConstantNull = 46, OpFunction = 54,
    OpFunctionParameter = 55, OpFunctionEnd = 56, OpFunctionCall = 57, OpVariable = 59, OpLoad = 61, OpStore = 62,
    OpAccessChain = 65, OpDecorate = 71, OpMemberDecorate = 72, OpVectorExtractDynamic = 77, OpVectorShuffle = 79,
    OpCompositeConstruct = 80, OpCompositeExtract = 81, OpSampledImage = 86, OpImageSampleImplicitLod = 87,
    OpImageSampleExplicitLod = 88, OpImageSampleDrefImplicitLod = 89, OpImageSampleDrefExplicitLod = 90,
    OpImageFetch = 95, OpImageQuerySizeLod = 103, OpConvertFToU = 109, OpConvertFToS = 110, OpConvertSToF = 111,
    OpConvertUToF = 112, OpBitcast = 124, OpSNegate = 126, OpFNegate = 127, OpIAdd = 128, OpFAdd = 129,
    OpISub = 130, OpFSub = 131, OpIMul = 132, OpFMul = 133, OpUDiv = 134, OpSDiv = 135, OpFDiv = 136,
    OpUMod = 137, OpSRem = 138, OpFRem = 140, OpVectorTimesScalar = 142, OpMatrixTimesScalar = 143,
    OpVectorTimesMatrix = 144, OpMatrixTimesVector = 145, OpMatrixTimesMatrix = 146, OpDot = 148, OpAny = 154,
    OpAll = 155, OpLogicalEqual = 164, OpLogicalNotEqual = 165, OpLogicalOr = 166, OpLogicalAnd = 167,
    OpLogicalNot = 168, OpSelect = 169, OpIEqual = 170, OpINotEqual = 171, OpUGreaterThan = 172,
    OpSGreaterThan = 173, OpUGreaterThanEqual = 174, OpSGreaterThanEqual = 175, OpULessThan = 176,
    OpSLessThan = 177, OpULessThanEqual = 178, OpSLessThanEqual = 179, OpFOrdEqual = 180, OpFOrdNotEqual = 182,
    OpFUnordNotEqual = 183, OpFOrdLessThan = 184, OpFOrdGreaterThan = 186, OpFOrdLessThanEqual = 188,
    OpFOrdGreaterThanEqual = 190, OpShiftRightLogical = 194, OpShiftRightArithmetic = 195,
    OpShiftLeftLogical = 196, OpBitwiseOr = 197, OpBitwiseXor = 198, OpBitwiseAnd = 199, OpNot = 200,
    OpDPdx = 207, OpDPdy = 208, OpFwidth = 209, OpPhi = 245, OpLoopMerge = 246, OpSelectionMerge = 247,
    OpLabel = 248, OpBranch = 249, OpBranchConditional = 250, OpKill = 252, OpReturn = 253, OpReturnValue = 254,
    OpUnreachable = 255,
};

// Operand-level values, grouped by the operand they fill: capabilities, storage classes,
// decorations, built-ins, execution models and modes, image dimension and image operand mask.
// Numbers repeat across groups (several are 0 or 1), so each name only has meaning in its own
// operand slot. They are 32 bits wide because every operand takes a full word.
enum : std::uint32_t {
    CapShader = 1,
    CapSampleRateShading = 35,
    CapImageQuery = 50,

    // Storage classes, as used by OpTypePointer and OpVariable.
    StorageUniformConstant = 0,
    StorageInput = 1,
    StorageUniform = 2,
    StorageOutput = 3,
    StoragePrivate = 6,
    StorageFunction = 7,

    DecoBlock = 2,
    DecoColMajor = 5,
    DecoArrayStride = 6,
    DecoMatrixStride = 7,
    DecoBuiltIn = 11,
    DecoNoPerspective = 13,
    DecoFlat = 14,
    DecoCentroid = 16,
    DecoSample = 17,
    DecoInvariant = 18,
    DecoLocation = 30,
    DecoBinding = 33,
    DecoDescriptorSet = 34,
    DecoOffset = 35,

    // Operands of the BuiltIn decoration.
    BuiltInPosition = 0,
    BuiltInFragCoord = 15,
    BuiltInFrontFacing = 17,
    BuiltInFragDepth = 22,
    BuiltInVertexIndex = 42,
    BuiltInInstanceIndex = 43,

    ExecModelVertex = 0,
    ExecModelFragment = 4,
    ExecModeOriginUpperLeft = 7,
    ExecModeDepthReplacing = 12,

    Dim2D = 1,
    // A bit mask rather than an index: the mask word is followed by one operand per set bit, here
    // the level of detail.
    ImageOperandsLod = 0x2,
};

// GLSL.std.450 extended instructions.
enum Glsl : std::uint32_t {
    // Each value is passed as the instruction literal of OpExtInst, right after the id of the
    // imported GLSL.std.450 set.
    GlslRoundEven = 2, GlslTrunc = 3, GlslFAbs = 4, GlslSAbs = 5, GlslFSign = 6, GlslSSign = 7, GlslFloor = 8,
    GlslCeil = 9, GlslFract = 10, GlslSin = 13, GlslCos = 14, GlslTan = 15, GlslAsin = 16, GlslAcos = 17,
    GlslAtan = 18, GlslAtan2 = 25, GlslPow = 26, GlslExp = 27, GlslLog = 28, GlslExp2 = 29, GlslLog2 = 30,
    GlslSqrt = 31, GlslInverseSqrt = 32, GlslFMin = 37, GlslUMin = 38, GlslSMin = 39, GlslFMax = 40,
    GlslUMax = 41, GlslSMax = 42, GlslFClamp = 43, GlslUClamp = 44, GlslSClamp = 45, GlslFMix = 46,
    GlslStep = 48, GlslSmoothStep = 49, GlslLength = 66, GlslDistance = 67, GlslCross = 68, GlslNormalize = 69,
};

}  // namespace engine_rhi::wgsl::spv
