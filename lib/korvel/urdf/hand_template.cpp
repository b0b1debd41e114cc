#include "korvel/urdf/generate.hpp"

namespace ovix::korvel {

// The right hand with default geometry, rooted at the transmitter; 36,261 bytes, no line
// break after the last line.
const std::string_view HAND_URDF_TEMPLATE = R"urdf(<?xml version='1.0' encoding='utf-8'?>
<robot name="right_hand">
  <link name="emf_tx">
    <visual name="emf_tx_body">
      <geometry>
        <box size="0.020 0.005 0.021" />
      </geometry>
      <material name="emf_tx_mat">
        <color rgba="0.82 0.47 0.47 0.85" />
      </material>
    </visual>
  </link>
  <joint name="emf_tx_to_wrist" type="fixed">
    <parent link="emf_tx" />
    <child link="wrist" />
    <origin xyz="0.0000000000 0.0300000000 0.0450000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
  </joint>
  <link name="wrist">
    <visual name="wrist_dot">
      <geometry>
        <sphere radius="0.007" />
      </geometry>
      <material name="wrist_mat">
        <color rgba="0.5 0.5 0.5 1" />
      </material>
    </visual>
    <visual name="wrist_palm_0">
      <origin xyz="0.0200000000 0.0000000000 -0.0145000000" rpy="3.1415926536 0.9434881345 3.1415926536" />
      <geometry>
        <cylinder radius="0.0015" length="0.0494064773" />
      </geometry>
      <material name="wrist_palm_0_mat">
        <color rgba="0.8 0.2 0.2 1" />
      </material>
    </visual>
    <visual name="wrist_palm_1">
      <origin xyz="0.0125000000 -0.0002125237 -0.0380000000" rpy="3.1359999830 0.3177933637 3.1066959231" />
      <geometry>
        <cylinder radius="0.0015" length="0.0800073788" />
      </geometry>
      <material name="wrist_palm_1_mat">
        <color rgba="0.2 0.8 0.2 1" />
      </material>
    </visual>
    <visual name="wrist_palm_2">
      <origin xyz="0.0025000000 -0.0002161170 -0.0395000000" rpy="3.1361213917 0.0632058884 2.9689548475" />
      <geometry>
        <cylinder radius="0.0015" length="0.0791592498" />
      </geometry>
      <material name="wrist_palm_2_mat">
        <color rgba="0.2 0.2 0.8 1" />
      </material>
    </visual>
    <visual name="wrist_palm_3">
      <origin xyz="-0.0065000000 -0.0002452017 -0.0350000000" rpy="3.1345870039 -0.1836179208 -3.0655367217" />
      <geometry>
        <cylinder radius="0.0015" length="0.0711985990" />
      </geometry>
      <material name="wrist_palm_3_mat">
        <color rgba="0.9 0.6 0.1 1" />
      </material>
    </visual>
    <visual name="wrist_palm_4">
      <origin xyz="-0.0165000000 -0.0002555338 -0.0310000000" rpy="3.1333498145 -0.4891057153 -3.1085643437" />
      <geometry>
        <cylinder radius="0.0015" length="0.0702371781" />
      </geometry>
      <material name="wrist_palm_4_mat">
        <color rgba="0.7 0.2 0.8 1" />
      </material>
    </visual>
  </link>
  <link name="thumb_metacarpal">
    <visual name="thumb_metacarpal_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="thumb_metacarpal_mat">
        <color rgba="0.8 0.2 0.2 1" />
      </material>
    </visual>
  </link>
  <joint name="thumb_metacarpal_fixed" type="fixed">
    <parent link="wrist" />
    <child link="thumb_metacarpal" />
    <origin xyz="0.0400000000 0.0000000000 -0.0290000000" rpy="0.0000000000 -0.0610865238 0.0000000000" />
  </joint>
  <link name="thumb_proximal_rot">
    <visual name="thumb_proximal_rot_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="thumb_proximal_rot_mat">
        <color rgba="0.8 0.2 0.2 1" />
      </material>
    </visual>
  </link>
  <joint name="thumb_cmc_rot" type="revolute">
    <parent link="thumb_metacarpal" />
    <child link="thumb_proximal_rot" />
    <origin xyz="0 0 0" rpy="0.0000000000 0.0000000000 0.7853981634" />
    <axis xyz="0 0 1" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="thumb_proximal_abd">
    <visual name="thumb_proximal_abd_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="thumb_proximal_abd_mat">
        <color rgba="0.8 0.2 0.2 1" />
      </material>
    </visual>
  </link>
  <joint name="thumb_cmc_flex" type="revolute">
    <parent link="thumb_proximal_rot" />
    <child link="thumb_proximal_abd" />
    <origin xyz="0 0 0" />
    <axis xyz="1 0 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="thumb_proximal">
    <visual name="thumb_proximal_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="thumb_proximal_mat">
        <color rgba="0.8 0.2 0.2 1" />
      </material>
    </visual>
    <visual name="thumb_proximal_line">
      <origin xyz="0.0000000000 0.0000000000 -0.0200000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
      <geometry>
        <cylinder radius="0.0015" length="0.0400000000" />
      </geometry>
      <material name="thumb_proximal_line_mat">
        <color rgba="0.8 0.2 0.2 1" />
      </material>
    </visual>
  </link>
  <joint name="thumb_cmc_abd" type="revolute">
    <parent link="thumb_proximal_abd" />
    <child link="thumb_proximal" />
    <origin xyz="0 0 0" />
    <axis xyz="0 1 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="thumb_middle">
    <visual name="thumb_middle_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="thumb_middle_mat">
        <color rgba="0.8 0.2 0.2 1" />
      </material>
    </visual>
    <visual name="thumb_middle_line">
      <origin xyz="0.0000000000 0.0000000000 -0.0170000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
      <geometry>
        <cylinder radius="0.0015" length="0.0340000000" />
      </geometry>
      <material name="thumb_middle_line_mat">
        <color rgba="0.8 0.2 0.2 1" />
      </material>
    </visual>
  </link>
  <joint name="thumb_mcp" type="revolute">
    <parent link="thumb_proximal" />
    <child link="thumb_middle" />
    <origin xyz="0.0000000000 0.0000000000 -0.0400000000" />
    <axis xyz="1 0 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="thumb_distal">
    <visual name="thumb_distal_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="thumb_distal_mat">
        <color rgba="0.8 0.2 0.2 1" />
      </material>
    </visual>
    <visual name="thumb_distal_line">
      <origin xyz="0.0000000000 0.0000000000 -0.0125000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
      <geometry>
        <cylinder radius="0.0015" length="0.0250000000" />
      </geometry>
      <material name="thumb_distal_line_mat">
        <color rgba="0.8 0.2 0.2 1" />
      </material>
    </visual>
  </link>
  <joint name="thumb_ip" type="revolute">
    <parent link="thumb_middle" />
    <child link="thumb_distal" />
    <origin xyz="0.0000000000 0.0000000000 -0.0340000000" />
    <axis xyz="1 0 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="thumb_tip">
    <visual name="thumb_tip_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="thumb_tip_mat">
        <color rgba="0.8 0.2 0.2 1" />
      </material>
    </visual>
    <visual name="thumb_nail">
      <origin xyz="0 -0.002 0" rpy="-1.5707963268 0 0" />
      <geometry>
        <box size="0.0056 0.009 0.0006" />
      </geometry>
      <material name="nail_mat">
        <color rgba="0.94 0.82 0.75 0.9" />
      </material>
    </visual>
  </link>
  <joint name="thumb_tip_fixed" type="fixed">
    <parent link="thumb_distal" />
    <child link="thumb_tip" />
    <origin xyz="0.0000000000 0.0000000000 -0.0250000000" />
  </joint>
  <link name="index_finger_metacarpal">
    <visual name="index_finger_metacarpal_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="index_finger_metacarpal_mat">
        <color rgba="0.2 0.8 0.2 1" />
      </material>
    </visual>
  </link>
  <joint name="index_finger_metacarpal_fixed" type="fixed">
    <parent link="wrist" />
    <child link="index_finger_metacarpal" />
    <origin xyz="0.0250000000 -0.0004250474 -0.0760000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
  </joint>
  <link name="index_finger_proximal_abd">
    <visual name="index_finger_proximal_abd_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="index_finger_proximal_abd_mat">
        <color rgba="0.2 0.8 0.2 1" />
      </material>
    </visual>
  </link>
  <joint name="index_finger_mcp_flex" type="revolute">
    <parent link="index_finger_metacarpal" />
    <child link="index_finger_proximal_abd" />
    <origin xyz="0 0 0" />
    <axis xyz="1 0 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="index_finger_proximal">
    <visual name="index_finger_proximal_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="index_finger_proximal_mat">
        <color rgba="0.2 0.8 0.2 1" />
      </material>
    </visual>
    <visual name="index_finger_proximal_line">
      <origin xyz="0.0000000000 0.0000000000 -0.0220500000" rpy="0.0000000000 0.0000000000 0.0000000000" />
      <geometry>
        <cylinder radius="0.0015" length="0.0441000000" />
      </geometry>
      <material name="index_finger_proximal_line_mat">
        <color rgba="0.2 0.8 0.2 1" />
      </material>
    </visual>
  </link>
  <joint name="index_finger_mcp_abd" type="revolute">
    <parent link="index_finger_proximal_abd" />
    <child link="index_finger_proximal" />
    <origin xyz="0 0 0.0000000000" />
    <axis xyz="0 1 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="index_finger_middle">
    <visual name="index_finger_middle_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="index_finger_middle_mat">
        <color rgba="0.2 0.8 0.2 1" />
      </material>
    </visual>
    <visual name="index_finger_middle_line">
      <origin xyz="0.0000000000 0.0000000000 -0.0114000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
      <geometry>
        <cylinder radius="0.0015" length="0.0228000000" />
      </geometry>
      <material name="index_finger_middle_line_mat">
        <color rgba="0.2 0.8 0.2 1" />
      </material>
    </visual>
  </link>
  <joint name="index_finger_pip" type="revolute">
    <parent link="index_finger_proximal" />
    <child link="index_finger_middle" />
    <origin xyz="0.0000000000 0.0000000000 -0.0441000000" />
    <axis xyz="1 0 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="index_finger_distal">
    <visual name="index_finger_distal_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="index_finger_distal_mat">
        <color rgba="0.2 0.8 0.2 1" />
      </material>
    </visual>
    <visual name="index_finger_distal_line">
      <origin xyz="0.0000000000 0.0000000000 -0.0105000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
      <geometry>
        <cylinder radius="0.0015" length="0.0210000000" />
      </geometry>
      <material name="index_finger_distal_line_mat">
        <color rgba="0.2 0.8 0.2 1" />
      </material>
    </visual>
  </link>
  <joint name="index_finger_dip" type="revolute">
    <parent link="index_finger_middle" />
    <child link="index_finger_distal" />
    <origin xyz="0.0000000000 0.0000000000 -0.0228000000" />
    <axis xyz="1 0 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="index_finger_tip">
    <visual name="index_finger_tip_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="index_finger_tip_mat">
        <color rgba="0.2 0.8 0.2 1" />
      </material>
    </visual>
    <visual name="index_finger_nail">
      <origin xyz="0 -0.002 0" rpy="-1.5707963268 0 0" />
      <geometry>
        <box size="0.0056 0.009 0.0006" />
      </geometry>
      <material name="nail_mat">
        <color rgba="0.94 0.82 0.75 0.9" />
      </material>
    </visual>
  </link>
  <joint name="index_finger_tip_fixed" type="fixed">
    <parent link="index_finger_distal" />
    <child link="index_finger_tip" />
    <origin xyz="0.0000000000 0.0000000000 -0.0210000000" />
  </joint>
  <link name="middle_finger_metacarpal">
    <visual name="middle_finger_metacarpal_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="middle_finger_metacarpal_mat">
        <color rgba="0.2 0.2 0.8 1" />
      </material>
    </visual>
  </link>
  <joint name="middle_finger_metacarpal_fixed" type="fixed">
    <parent link="wrist" />
    <child link="middle_finger_metacarpal" />
    <origin xyz="0.0050000000 -0.0004322340 -0.0790000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
  </joint>
  <link name="middle_finger_proximal_abd">
    <visual name="middle_finger_proximal_abd_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="middle_finger_proximal_abd_mat">
        <color rgba="0.2 0.2 0.8 1" />
      </material>
    </visual>
  </link>
  <joint name="middle_finger_mcp_flex" type="revolute">
    <parent link="middle_finger_metacarpal" />
    <child link="middle_finger_proximal_abd" />
    <origin xyz="0 0 0" />
    <axis xyz="1 0 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="middle_finger_proximal">
    <visual name="middle_finger_proximal_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="middle_finger_proximal_mat">
        <color rgba="0.2 0.2 0.8 1" />
      </material>
    </visual>
    <visual name="middle_finger_proximal_line">
      <origin xyz="0.0000000000 0.0000000000 -0.0227500000" rpy="0.0000000000 0.0000000000 0.0000000000" />
      <geometry>
        <cylinder radius="0.0015" length="0.0455000000" />
      </geometry>
      <material name="middle_finger_proximal_line_mat">
        <color rgba="0.2 0.2 0.8 1" />
      </material>
    </visual>
  </link>
  <joint name="middle_finger_mcp_abd" type="revolute">
    <parent link="middle_finger_proximal_abd" />
    <child link="middle_finger_proximal" />
    <origin xyz="0 0 0.0000000000" />
    <axis xyz="0 1 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="middle_finger_middle">
    <visual name="middle_finger_middle_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="middle_finger_middle_mat">
        <color rgba="0.2 0.2 0.8 1" />
      </material>
    </visual>
    <visual name="middle_finger_middle_line">
      <origin xyz="0.0000000000 0.0000000000 -0.0130000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
      <geometry>
        <cylinder radius="0.0015" length="0.0260000000" />
      </geometry>
      <material name="middle_finger_middle_line_mat">
        <color rgba="0.2 0.2 0.8 1" />
      </material>
    </visual>
  </link>
  <joint name="middle_finger_pip" type="revolute">
    <parent link="middle_finger_proximal" />
    <child link="middle_finger_middle" />
    <origin xyz="0.0000000000 0.0000000000 -0.0455000000" />
    <axis xyz="1 0 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="middle_finger_distal">
    <visual name="middle_finger_distal_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="middle_finger_distal_mat">
        <color rgba="0.2 0.2 0.8 1" />
      </material>
    </visual>
    <visual name="middle_finger_distal_line">
      <origin xyz="0.0000000000 0.0000000000 -0.0112500000" rpy="0.0000000000 0.0000000000 0.0000000000" />
      <geometry>
        <cylinder radius="0.0015" length="0.0225000000" />
      </geometry>
      <material name="middle_finger_distal_line_mat">
        <color rgba="0.2 0.2 0.8 1" />
      </material>
    </visual>
  </link>
  <joint name="middle_finger_dip" type="revolute">
    <parent link="middle_finger_middle" />
    <child link="middle_finger_distal" />
    <origin xyz="0.0000000000 0.0000000000 -0.0260000000" />
    <axis xyz="1 0 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="middle_finger_tip">
    <visual name="middle_finger_tip_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="middle_finger_tip_mat">
        <color rgba="0.2 0.2 0.8 1" />
      </material>
    </visual>
    <visual name="middle_finger_nail">
      <origin xyz="0 -0.002 0" rpy="-1.5707963268 0 0" />
      <geometry>
        <box size="0.0056 0.009 0.0006" />
      </geometry>
      <material name="nail_mat">
        <color rgba="0.94 0.82 0.75 0.9" />
      </material>
    </visual>
  </link>
  <joint name="middle_finger_tip_fixed" type="fixed">
    <parent link="middle_finger_distal" />
    <child link="middle_finger_tip" />
    <origin xyz="0.0000000000 0.0000000000 -0.0225000000" />
  </joint>
  <link name="ring_finger_metacarpal">
    <visual name="ring_finger_metacarpal_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="ring_finger_metacarpal_mat">
        <color rgba="0.9 0.6 0.1 1" />
      </material>
    </visual>
  </link>
  <joint name="ring_finger_metacarpal_fixed" type="fixed">
    <parent link="wrist" />
    <child link="ring_finger_metacarpal" />
    <origin xyz="-0.0130000000 -0.0004904035 -0.0700000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
  </joint>
  <link name="ring_finger_proximal_abd">
    <visual name="ring_finger_proximal_abd_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="ring_finger_proximal_abd_mat">
        <color rgba="0.9 0.6 0.1 1" />
      </material>
    </visual>
  </link>
  <joint name="ring_finger_mcp_flex" type="revolute">
    <parent link="ring_finger_metacarpal" />
    <child link="ring_finger_proximal_abd" />
    <origin xyz="0 0 0" />
    <axis xyz="1 0 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="ring_finger_proximal">
    <visual name="ring_finger_proximal_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="ring_finger_proximal_mat">
        <color rgba="0.9 0.6 0.1 1" />
      </material>
    </visual>
    <visual name="ring_finger_proximal_line">
      <origin xyz="0.0000000000 0.0000000000 -0.0228500000" rpy="0.0000000000 0.0000000000 0.0000000000" />
      <geometry>
        <cylinder radius="0.0015" length="0.0457000000" />
      </geometry>
      <material name="ring_finger_proximal_line_mat">
        <color rgba="0.9 0.6 0.1 1" />
      </material>
    </visual>
  </link>
  <joint name="ring_finger_mcp_abd" type="revolute">
    <parent link="ring_finger_proximal_abd" />
    <child link="ring_finger_proximal" />
    <origin xyz="0 0 0.0000000000" />
    <axis xyz="0 1 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="ring_finger_middle">
    <visual name="ring_finger_middle_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="ring_finger_middle_mat">
        <color rgba="0.9 0.6 0.1 1" />
      </material>
    </visual>
    <visual name="ring_finger_middle_line">
      <origin xyz="0.0000000000 0.0000000000 -0.0130000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
      <geometry>
        <cylinder radius="0.0015" length="0.0260000000" />
      </geometry>
      <material name="ring_finger_middle_line_mat">
        <color rgba="0.9 0.6 0.1 1" />
      </material>
    </visual>
  </link>
  <joint name="ring_finger_pip" type="revolute">
    <parent link="ring_finger_proximal" />
    <child link="ring_finger_middle" />
    <origin xyz="0.0000000000 0.0000000000 -0.0457000000" />
    <axis xyz="1 0 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="ring_finger_distal">
    <visual name="ring_finger_distal_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="ring_finger_distal_mat">
        <color rgba="0.9 0.6 0.1 1" />
      </material>
    </visual>
    <visual name="ring_finger_distal_line">
      <origin xyz="0.0000000000 0.0000000000 -0.0109000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
      <geometry>
        <cylinder radius="0.0015" length="0.0218000000" />
      </geometry>
      <material name="ring_finger_distal_line_mat">
        <color rgba="0.9 0.6 0.1 1" />
      </material>
    </visual>
  </link>
  <joint name="ring_finger_dip" type="revolute">
    <parent link="ring_finger_middle" />
    <child link="ring_finger_distal" />
    <origin xyz="0.0000000000 0.0000000000 -0.0260000000" />
    <axis xyz="1 0 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="ring_finger_tip">
    <visual name="ring_finger_tip_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="ring_finger_tip_mat">
        <color rgba="0.9 0.6 0.1 1" />
      </material>
    </visual>
    <visual name="ring_finger_nail">
      <origin xyz="0 -0.002 0" rpy="-1.5707963268 0 0" />
      <geometry>
        <box size="0.0056 0.009 0.0006" />
      </geometry>
      <material name="nail_mat">
        <color rgba="0.94 0.82 0.75 0.9" />
      </material>
    </visual>
  </link>
  <joint name="ring_finger_tip_fixed" type="fixed">
    <parent link="ring_finger_distal" />
    <child link="ring_finger_tip" />
    <origin xyz="0.0000000000 0.0000000000 -0.0218000000" />
  </joint>
  <link name="pinky_metacarpal">
    <visual name="pinky_metacarpal_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="pinky_metacarpal_mat">
        <color rgba="0.7 0.2 0.8 1" />
      </material>
    </visual>
  </link>
  <joint name="pinky_metacarpal_fixed" type="fixed">
    <parent link="wrist" />
    <child link="pinky_metacarpal" />
    <origin xyz="-0.0330000000 -0.0005110676 -0.0620000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
  </joint>
  <link name="pinky_proximal_abd">
    <visual name="pinky_proximal_abd_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="pinky_proximal_abd_mat">
        <color rgba="0.7 0.2 0.8 1" />
      </material>
    </visual>
  </link>
  <joint name="pinky_mcp_flex" type="revolute">
    <parent link="pinky_metacarpal" />
    <child link="pinky_proximal_abd" />
    <origin xyz="0 0 0" />
    <axis xyz="1 0 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="pinky_proximal">
    <visual name="pinky_proximal_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="pinky_proximal_mat">
        <color rgba="0.7 0.2 0.8 1" />
      </material>
    </visual>
    <visual name="pinky_proximal_line">
      <origin xyz="0.0000000000 0.0000000000 -0.0165000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
      <geometry>
        <cylinder radius="0.0015" length="0.0330000000" />
      </geometry>
      <material name="pinky_proximal_line_mat">
        <color rgba="0.7 0.2 0.8 1" />
      </material>
    </visual>
  </link>
  <joint name="pinky_mcp_abd" type="revolute">
    <parent link="pinky_proximal_abd" />
    <child link="pinky_proximal" />
    <origin xyz="0 0 0.0000000000" />
    <axis xyz="0 1 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="pinky_middle">
    <visual name="pinky_middle_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="pinky_middle_mat">
        <color rgba="0.7 0.2 0.8 1" />
      </material>
    </visual>
    <visual name="pinky_middle_line">
      <origin xyz="0.0000000000 0.0000000000 -0.0090000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
      <geometry>
        <cylinder radius="0.0015" length="0.0180000000" />
      </geometry>
      <material name="pinky_middle_line_mat">
        <color rgba="0.7 0.2 0.8 1" />
      </material>
    </visual>
  </link>
  <joint name="pinky_pip" type="revolute">
    <parent link="pinky_proximal" />
    <child link="pinky_middle" />
    <origin xyz="0.0000000000 0.0000000000 -0.0330000000" />
    <axis xyz="1 0 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="pinky_distal">
    <visual name="pinky_distal_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="pinky_distal_mat">
        <color rgba="0.7 0.2 0.8 1" />
      </material>
    </visual>
    <visual name="pinky_distal_line">
      <origin xyz="0.0000000000 0.0000000000 -0.0105000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
      <geometry>
        <cylinder radius="0.0015" length="0.0210000000" />
      </geometry>
      <material name="pinky_distal_line_mat">
        <color rgba="0.7 0.2 0.8 1" />
      </material>
    </visual>
  </link>
  <joint name="pinky_dip" type="revolute">
    <parent link="pinky_middle" />
    <child link="pinky_distal" />
    <origin xyz="0.0000000000 0.0000000000 -0.0180000000" />
    <axis xyz="1 0 0" />
    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />
  </joint>
  <link name="pinky_tip">
    <visual name="pinky_tip_dot">
      <geometry>
        <sphere radius="0.005" />
      </geometry>
      <material name="pinky_tip_mat">
        <color rgba="0.7 0.2 0.8 1" />
      </material>
    </visual>
    <visual name="pinky_nail">
      <origin xyz="0 -0.002 0" rpy="-1.5707963268 0 0" />
      <geometry>
        <box size="0.0056 0.009 0.0006" />
      </geometry>
      <material name="nail_mat">
        <color rgba="0.94 0.82 0.75 0.9" />
      </material>
    </visual>
  </link>
  <joint name="pinky_tip_fixed" type="fixed">
    <parent link="pinky_distal" />
    <child link="pinky_tip" />
    <origin xyz="0.0000000000 0.0000000000 -0.0210000000" />
  </joint>
  <link name="thumb_rx_coil">
    <visual name="thumb_rx_coil_body">
      <origin xyz="0 0 0" rpy="1.5707963268 0 0" />
      <geometry>
        <cylinder radius="0.003" length="0.002" />
      </geometry>
      <material name="thumb_rx_coil_mat">
        <color rgba="0.82 0.47 0.47 0.85" />
      </material>
    </visual>
    <visual name="thumb_rx_coil_winding">
      <origin xyz="0 0 0" rpy="1.5707963268 0 0" />
      <geometry>
        <cylinder radius="0.002" length="0.0004" />
      </geometry>
      <material name="rx_coil_winding_mat">
        <color rgba="0.67 0.33 0.33 1" />
      </material>
    </visual>
  </link>
  <joint name="thumb_rx_coil_fixed" type="fixed">
    <parent link="thumb_tip" />
    <child link="thumb_rx_coil" />
    <origin xyz="0.0000000000 -0.0050000000 0.0050000000" />
  </joint>
  <link name="index_rx_coil">
    <visual name="index_rx_coil_body">
      <origin xyz="0 0 0" rpy="1.5707963268 0 0" />
      <geometry>
        <cylinder radius="0.003" length="0.002" />
      </geometry>
      <material name="index_rx_coil_mat">
        <color rgba="0.82 0.47 0.47 0.85" />
      </material>
    </visual>
    <visual name="index_rx_coil_winding">
      <origin xyz="0 0 0" rpy="1.5707963268 0 0" />
      <geometry>
        <cylinder radius="0.002" length="0.0004" />
      </geometry>
      <material name="rx_coil_winding_mat">
        <color rgba="0.67 0.33 0.33 1" />
      </material>
    </visual>
  </link>
  <joint name="index_rx_coil_fixed" type="fixed">
    <parent link="index_finger_tip" />
    <child link="index_rx_coil" />
    <origin xyz="0.0000000000 -0.0050000000 0.0050000000" />
  </joint>
  <link name="middle_rx_coil">
    <visual name="middle_rx_coil_body">
      <origin xyz="0 0 0" rpy="1.5707963268 0 0" />
      <geometry>
        <cylinder radius="0.003" length="0.002" />
      </geometry>
      <material name="middle_rx_coil_mat">
        <color rgba="0.82 0.47 0.47 0.85" />
      </material>
    </visual>
    <visual name="middle_rx_coil_winding">
      <origin xyz="0 0 0" rpy="1.5707963268 0 0" />
      <geometry>
        <cylinder radius="0.002" length="0.0004" />
      </geometry>
      <material name="rx_coil_winding_mat">
        <color rgba="0.67 0.33 0.33 1" />
      </material>
    </visual>
  </link>
  <joint name="middle_rx_coil_fixed" type="fixed">
    <parent link="middle_finger_tip" />
    <child link="middle_rx_coil" />
    <origin xyz="0.0000000000 -0.0050000000 0.0050000000" />
  </joint>
  <link name="ring_rx_coil">
    <visual name="ring_rx_coil_body">
      <origin xyz="0 0 0" rpy="1.5707963268 0 0" />
      <geometry>
        <cylinder radius="0.003" length="0.002" />
      </geometry>
      <material name="ring_rx_coil_mat">
        <color rgba="0.82 0.47 0.47 0.85" />
      </material>
    </visual>
    <visual name="ring_rx_coil_winding">
      <origin xyz="0 0 0" rpy="1.5707963268 0 0" />
      <geometry>
        <cylinder radius="0.002" length="0.0004" />
      </geometry>
      <material name="rx_coil_winding_mat">
        <color rgba="0.67 0.33 0.33 1" />
      </material>
    </visual>
  </link>
  <joint name="ring_rx_coil_fixed" type="fixed">
    <parent link="ring_finger_tip" />
    <child link="ring_rx_coil" />
    <origin xyz="0.0000000000 -0.0050000000 0.0050000000" />
  </joint>
  <link name="pinky_rx_coil">
    <visual name="pinky_rx_coil_body">
      <origin xyz="0 0 0" rpy="1.5707963268 0 0" />
      <geometry>
        <cylinder radius="0.003" length="0.002" />
      </geometry>
      <material name="pinky_rx_coil_mat">
        <color rgba="0.82 0.47 0.47 0.85" />
      </material>
    </visual>
    <visual name="pinky_rx_coil_winding">
      <origin xyz="0 0 0" rpy="1.5707963268 0 0" />
      <geometry>
        <cylinder radius="0.002" length="0.0004" />
      </geometry>
      <material name="rx_coil_winding_mat">
        <color rgba="0.67 0.33 0.33 1" />
      </material>
    </visual>
  </link>
  <joint name="pinky_rx_coil_fixed" type="fixed">
    <parent link="pinky_tip" />
    <child link="pinky_rx_coil" />
    <origin xyz="0.0000000000 -0.0050000000 0.0050000000" />
  </joint>
  <link name="thumb_fingerpad_cp">
    <visual name="thumb_fingerpad_cp_dot">
      <origin xyz="0 0 0" rpy="0 0 0" />
      <geometry>
        <sphere radius="0.0030000000" />
      </geometry>
      <material name="thumb_fingerpad_cp_mat">
        <color rgba="1 0.6 0 0.85" />
      </material>
    </visual>
  </link>
  <joint name="thumb_fingerpad_cp_fixed" type="fixed">
    <parent link="thumb_tip" />
    <child link="thumb_fingerpad_cp" />
    <origin xyz="0.0000000000 0.0050000000 0.0020000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
  </joint>
  <link name="thumb_fingertip_cp">
    <visual name="thumb_fingertip_cp_dot">
      <origin xyz="0 0 0" rpy="0 0 0" />
      <geometry>
        <sphere radius="0.0030000000" />
      </geometry>
      <material name="thumb_fingertip_cp_mat">
        <color rgba="1 1 0 0.9" />
      </material>
    </visual>
  </link>
  <joint name="thumb_fingertip_cp_fixed" type="fixed">
    <parent link="thumb_tip" />
    <child link="thumb_fingertip_cp" />
    <origin xyz="0.0000000000 0.0020000000 -0.0020000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
  </joint>
  <link name="index_fingerpad_cp">
    <visual name="index_fingerpad_cp_dot">
      <origin xyz="0 0 0" rpy="0 0 0" />
      <geometry>
        <sphere radius="0.0030000000" />
      </geometry>
      <material name="index_fingerpad_cp_mat">
        <color rgba="1 0.6 0 0.85" />
      </material>
    </visual>
  </link>
  <joint name="index_fingerpad_cp_fixed" type="fixed">
    <parent link="index_finger_tip" />
    <child link="index_fingerpad_cp" />
    <origin xyz="0.0000000000 0.0050000000 0.0020000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
  </joint>
  <link name="index_fingertip_cp">
    <visual name="index_fingertip_cp_dot">
      <origin xyz="0 0 0" rpy="0 0 0" />
      <geometry>
        <sphere radius="0.0030000000" />
      </geometry>
      <material name="index_fingertip_cp_mat">
        <color rgba="1 1 0 0.9" />
      </material>
    </visual>
  </link>
  <joint name="index_fingertip_cp_fixed" type="fixed">
    <parent link="index_finger_tip" />
    <child link="index_fingertip_cp" />
    <origin xyz="0.0000000000 0.0020000000 -0.0020000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
  </joint>
  <link name="middle_fingerpad_cp">
    <visual name="middle_fingerpad_cp_dot">
      <origin xyz="0 0 0" rpy="0 0 0" />
      <geometry>
        <sphere radius="0.0030000000" />
      </geometry>
      <material name="middle_fingerpad_cp_mat">
        <color rgba="1 0.6 0 0.85" />
      </material>
    </visual>
  </link>
  <joint name="middle_fingerpad_cp_fixed" type="fixed">
    <parent link="middle_finger_tip" />
    <child link="middle_fingerpad_cp" />
    <origin xyz="0.0000000000 0.0050000000 0.0020000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
  </joint>
  <link name="middle_fingertip_cp">
    <visual name="middle_fingertip_cp_dot">
      <origin xyz="0 0 0" rpy="0 0 0" />
      <geometry>
        <sphere radius="0.0030000000" />
      </geometry>
      <material name="middle_fingertip_cp_mat">
        <color rgba="1 1 0 0.9" />
      </material>
    </visual>
  </link>
  <joint name="middle_fingertip_cp_fixed" type="fixed">
    <parent link="middle_finger_tip" />
    <child link="middle_fingertip_cp" />
    <origin xyz="0.0000000000 0.0020000000 -0.0020000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
  </joint>
  <link name="ring_fingerpad_cp">
    <visual name="ring_fingerpad_cp_dot">
      <origin xyz="0 0 0" rpy="0 0 0" />
      <geometry>
        <sphere radius="0.0030000000" />
      </geometry>
      <material name="ring_fingerpad_cp_mat">
        <color rgba="1 0.6 0 0.85" />
      </material>
    </visual>
  </link>
  <joint name="ring_fingerpad_cp_fixed" type="fixed">
    <parent link="ring_finger_tip" />
    <child link="ring_fingerpad_cp" />
    <origin xyz="0.0000000000 0.0050000000 0.0020000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
  </joint>
  <link name="ring_fingertip_cp">
    <visual name="ring_fingertip_cp_dot">
      <origin xyz="0 0 0" rpy="0 0 0" />
      <geometry>
        <sphere radius="0.0030000000" />
      </geometry>
      <material name="ring_fingertip_cp_mat">
        <color rgba="1 1 0 0.9" />
      </material>
    </visual>
  </link>
  <joint name="ring_fingertip_cp_fixed" type="fixed">
    <parent link="ring_finger_tip" />
    <child link="ring_fingertip_cp" />
    <origin xyz="0.0000000000 0.0020000000 -0.0020000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
  </joint>
  <link name="pinky_fingerpad_cp">
    <visual name="pinky_fingerpad_cp_dot">
      <origin xyz="0 0 0" rpy="0 0 0" />
      <geometry>
        <sphere radius="0.0030000000" />
      </geometry>
      <material name="pinky_fingerpad_cp_mat">
        <color rgba="1 0.6 0 0.85" />
      </material>
    </visual>
  </link>
  <joint name="pinky_fingerpad_cp_fixed" type="fixed">
    <parent link="pinky_tip" />
    <child link="pinky_fingerpad_cp" />
    <origin xyz="0.0000000000 0.0050000000 0.0020000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
  </joint>
  <link name="pinky_fingertip_cp">
    <visual name="pinky_fingertip_cp_dot">
      <origin xyz="0 0 0" rpy="0 0 0" />
      <geometry>
        <sphere radius="0.0030000000" />
      </geometry>
      <material name="pinky_fingertip_cp_mat">
        <color rgba="1 1 0 0.9" />
      </material>
    </visual>
  </link>
  <joint name="pinky_fingertip_cp_fixed" type="fixed">
    <parent link="pinky_tip" />
    <child link="pinky_fingertip_cp" />
    <origin xyz="0.0000000000 0.0020000000 -0.0020000000" rpy="0.0000000000 0.0000000000 0.0000000000" />
  </joint>
</robot>)urdf";

}  // namespace ovix::korvel
