#pragma once

// The hand plant behind the thumb-opposition run's hand port, in-process, on the run's manual
// clock: each millisecond of that clock the plant moves on, and every 5 ms one joint_states and
// one joint_diagnostics frame of the same sequence are queued (positions, velocities and torques
// of the plant, its currents, status word 0x0002 while Enabled, 0x0001 otherwise). Motor actions
// switch the plant, the MIT gains and effort limits written are the plant's, the joint commands
// drive it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "doctor/opposition/hand_port.hpp"
#include "doctor/opposition/testing/fake_hand.hpp"
#include "support/hand_plant/hand_plant.hpp"

namespace ovix::test {

class PlantPort final : public doctor::opposition::HandPort {
 public:
  PlantPort(doctor::opposition::testing::ManualClock& clock, bool right,
            HandPlantSettings settings = {});

  HandPlant& plant() { return plant_; }
  std::uint64_t commands_sent() const { return commands_; }
  /// Called after each joint command with the number sent so far (a test's late hand can hold
  /// the run there by moving the clock on).
  std::function<void(std::uint64_t)> on_command;
  const std::vector<std::uint8_t>& modes() const { return modes_; }
  const std::vector<std::optional<float>>& limits() const { return limits_; }
  const std::vector<std::optional<doctor::opposition::MitPair>>& gains() const { return gains_; }

  std::string serial_number() const override {
    return right_ ? "ZH2K0000PLANT001" : "ZH2J0000PLANT002";
  }
  std::optional<bool> right_hand() const override { return right_; }
  bool connected() const override { return true; }

  Result<std::unique_ptr<doctor::opposition::JointStatesSource>, std::string>
  subscribe_joint_states() override;
  Result<std::unique_ptr<doctor::opposition::JointDiagnosticsSource>, std::string>
  subscribe_joint_diagnostics() override;

  Result<void, std::string> motor_enable() override;
  Result<void, std::string> motor_disable() override;
  Result<void, std::string> emergency_stop() override;
  Result<void, std::string> clear_fault() override;

  Result<std::vector<std::uint8_t>, std::string> read_control_modes() override { return modes_; }
  Result<std::vector<std::optional<float>>, std::string> read_effort_limits() override {
    return limits_;
  }
  Result<std::vector<std::optional<doctor::opposition::MitPair>>, std::string> read_mit_params()
      override {
    return gains_;
  }
  Result<void, std::string> write_control_modes(std::span<const std::uint8_t> modes) override;
  Result<void, std::string> write_effort_limits(std::span<const float> limits) override;
  Result<void, std::string> write_mit_params(
      std::span<const doctor::opposition::MitPair> gains) override;

  Result<std::unique_ptr<doctor::opposition::CommandStream>, std::string> open_joint_command()
      override;

 private:
  struct Stream;
  void tick(doctor::opposition::RunClockPoint now);
  void emit();

  doctor::opposition::testing::ManualClock& clock_;
  bool right_;
  HandPlant plant_;
  std::optional<doctor::opposition::RunClockPoint> last_tick_, last_emit_;
  std::uint32_t seq_ = 0;
  std::uint64_t commands_ = 0;
  std::vector<std::uint8_t> modes_ = std::vector<std::uint8_t>(20, 2);
  std::vector<std::optional<float>> limits_ = std::vector<std::optional<float>>(20, 1.5f);
  std::vector<std::optional<doctor::opposition::MitPair>> gains_ =
      std::vector<std::optional<doctor::opposition::MitPair>>(
          20, doctor::opposition::MitPair{2.5f, 0.05f});
  using StatesFeed = doctor::opposition::testing::FakeFeed<core::JointStateFrame>;
  using DiagnosticsFeed = doctor::opposition::testing::FakeFeed<core::JointDiagnosticsFrame>;
  std::shared_ptr<StatesFeed> states_ = std::make_shared<StatesFeed>();
  std::shared_ptr<DiagnosticsFeed> diagnostics_ = std::make_shared<DiagnosticsFeed>();
};

}  // namespace ovix::test
