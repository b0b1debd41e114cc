#pragma once

// Every message-schema type beyond the primitives and the geometry types, in two lists that
// core/schema/types.hpp appends to its own: the types that have a schema id (sorted by id) and
// the records and enumerations that occur only nested inside others. A new type is declared in
// the header of its group and named once here; every codec picks it up from the lists.

#include "core/schema/types/backlash.hpp"
#include "core/schema/types/comm_diagnostics.hpp"
#include "core/schema/types/device_info.hpp"
#include "core/schema/types/diag_l3.hpp"
#include "core/schema/types/diagnostics.hpp"
#include "core/schema/types/emf_imu.hpp"
#include "core/schema/types/encoder.hpp"
#include "core/schema/types/errors_hms.hpp"
#include "core/schema/types/fingertip.hpp"
#include "core/schema/types/hand_pose.hpp"
#include "core/schema/types/joint_command.hpp"
#include "core/schema/types/joint_feedback.hpp"
#include "core/schema/types/joint_state.hpp"
#include "core/schema/types/plot_stream.hpp"
#include "core/schema/types/tactile.hpp"
#include "core/schema/types/telemetry_event.hpp"
#include "core/schema/types/upgrade.hpp"

/// Types with a schema id, by id.
// The table is laid out by hand: the formatter would wrap it as one expression.
// clang-format off
#define OVIX_MORE_SCHEMA_TYPES(X) X(TactileFrame) X(TactileRawFrame) X(TactileZones) X(ZoneMap)   \
  X(EmfRawData) X(ImuData) X(GloveMagnetometerData) X(UpgradeDataRequest)                         \
  X(UpgradeStatusResponse) X(UpgradeControlRequest) X(EmfCalibrationData) X(DeviceLog)            \
  X(MitParam) X(Enc1CalibResult) X(JointEntry) X(JointState) X(Enc2CalibResult) X(MitParams)      \
  X(HandCommunicationDiagnostics) X(HwVersion) X(Enc1CalibResultVec) X(Enc2CalibResultVec)        \
  X(FbMotionEntry) X(FbMotionFrame) X(RealtimeStreamEntry) X(RealtimeStreamFrame)                 \
  X(FbTrackingEntry) X(FbTrackingFrame) X(FbDiagL2_0Entry) X(FbDiagL2_0Frame)                     \
  X(FbDiagL2_1Entry) X(FbDiagL2_1Frame) X(FbDiagL2_2Entry) X(FbDiagL2_2Frame)                     \
  X(FbDiagL2_3Entry) X(FbDiagL2_3Frame) X(FbDiagL3_0Entry) X(FbDiagL3_0Frame)                     \
  X(FbDiagL3_1Entry) X(FbDiagL3_1Frame) X(FbDiagL3_2Entry) X(FbDiagL3_2Frame) X(VofaEntry10)      \
  X(VofaFrame10) X(VofaEntry16) X(VofaFrame16) X(VofaEntry20) X(VofaFrame20) X(JointCommand)      \
  X(JointCommandFrame) X(PositionCmd) X(PositionCmdFrame) X(VelocityCmd) X(VelocityCmdFrame)      \
  X(TorqueCmd) X(TorqueCmdFrame) X(CurrentCmd) X(CurrentCmdFrame) X(EffortLimitVec)               \
  X(ControlModeVec) X(ErrorStatus) X(ErrorLog) X(ErrorLogEntry) X(JointStateEntry)                \
  X(JointStateFrame) X(JointDiagnosticsEntry) X(JointDiagnosticsFrame) X(FactoryEntryInfo)        \
  X(FingertipSensorInfo) X(FingertipSensorData) X(FingertipInfoReq) X(FingertipInfoChunk)         \
  X(Hand2CommSummary) X(UpgradeCount) X(EmfSpatialCalibrationData) X(EmfFrequencyPoints)          \
  X(JointCalibReq) X(JointCalibChunk) X(SubRecord) X(FaultEdge) X(HmsCodesFrame)                  \
  X(MotionProfile) X(MotionProfileVec) X(SoftLimitHit) X(FingertipConfigReq)                      \
  X(FingertipConfigChunk) X(FingertipConfigWrite) X(FingertipConfigWriteStatus)                   \
  X(CarryCountEntry) X(CarryCountFrame) X(HandJointStates) X(HandJointCommand)                    \
  X(TactileGloveStatus) X(TactileGloveFrame) X(TactileGloveDiagnostics)                           \
  X(TactileGloveDeviceInfo) X(RateCapabilities) X(RateRequest) X(ProductionInfo)                  \
  X(JointCpuLoadIsrPct) X(HmsErrorInject) X(HmsErrorHistory) X(HmsErrorClear)                     \
  X(LoadSpectrumSnapshotReq) X(LoadSpectrumSnapshotChunk) X(LoadSpectrumSnapshotHead)             \
  X(MtbdPeriodFrame) X(DiagFrame) X(DiagSnapshotFrame) X(BacklashExportExchange)                  \
  X(BacklashExportChunk) X(BacklashConfigUpdate) X(BacklashStatus) X(BacklashConfig)              \
  X(BacklashDiagnostics) X(EmfPoseArray) X(EmfPose) X(FingertipPoses) X(HandJointAngles)          \
  X(HandSkeleton) X(FusedHandJointAngles) X(DiagnosticsFrame) X(TactileBinary)                    \
  X(TactileResidual) X(FingertipImage) X(ExampleOutput)
// clang-format on

/// Records and enumerations without a schema id.
// The table is laid out by hand: the formatter would wrap it as one expression.
// clang-format off
#define OVIX_MORE_NESTED_TYPES(X) X(MagnetometerData) X(EmfChannelCalibration)                    \
  X(EmfSpatialRuntime) X(EmfSpatialChannel) X(FingerJointAngles) X(FusedFingerJointAngles)        \
  X(SkeletonJoint) X(FingertipPose) X(RateCapability) X(NodeUpgradeCount) X(HmsErrorCode)         \
  X(HmsErrorHistoryEntry) X(DiagJoint) X(DiagBus) X(DiagFingertip) X(DiagImu) X(DiagCode)         \
  X(DiagSnapshotEntry) X(DiagnosticsEntry) X(DiagnosticsCode) X(DiagnosticsValue)                 \
  X(FingerCommunicationDiagnostics) X(TransferStats) X(NodeDiagnostics) X(UpgradeAction)          \
  X(UpgradeStateInner)
// clang-format on
