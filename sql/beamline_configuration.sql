-- beamline_configuration: the configuration database every zel instance
-- reads at start-up and each driver reads for its own controller.  Creates
-- every table and column the server reads, and the read-only user `zel`.
-- Sample data for a demo beamline lives in a separate file.
--
-- Load with: mariadb < sql/beamline_configuration.sql   (as an administrator)

CREATE DATABASE IF NOT EXISTS beamline_configuration CHARACTER SET utf8mb4;
USE beamline_configuration;

-- One beamline (B in the start-up query).
CREATE TABLE IF NOT EXISTS Beamlines (
  id   INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  Name VARCHAR(64) NULL
);

-- The central control server of each beamline.
CREATE TABLE IF NOT EXISTS KORS (
  id            INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  BeamlineID    INT NOT NULL,
  HostName      VARCHAR(255) NULL,
  ListeningPort VARCHAR(16) NULL,  -- read as text, converted like atoi
  KEY (BeamlineID)
);

-- One row per zel instance (D in the start-up query), selected by the local
-- host name and, when given, the instance name.  Periods are milliseconds;
-- NULL gives the server's defaults (5000, 200, 500).
CREATE TABLE IF NOT EXISTS ZEL (
  id                    INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  HostName              VARCHAR(63) NOT NULL,
  InstanceName          VARCHAR(127) NULL,
  BeamlineID            INT NOT NULL,
  LocalDatabaseFileName VARCHAR(1024) NULL,
  AutoFlushPeriod       INT NULL,
  DevicePollPeriod      INT NULL,
  WatchdogKickPeriod    INT NULL,
  privateNode           VARCHAR(255) NULL,
  KEY (HostName, InstanceName)
);

-- Controllers of each instance; the kind of a controller is the table below
-- that names its id in ControllerID.
CREATE TABLE IF NOT EXISTS Controllers (
  id     INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ZEL_ID INT NOT NULL,
  Name   VARCHAR(64) NULL,
  KEY (ZEL_ID)
);

-- Galil motion controllers and the programs downloaded into them.
CREATE TABLE IF NOT EXISTS galil_scripts (
  id          INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  Name        VARCHAR(64) NULL,
  script      MEDIUMTEXT NULL
);

CREATE TABLE IF NOT EXISTS dmc21x0 (
  id           INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ControllerID INT NOT NULL,
  hostname     VARCHAR(255) NULL,
  scriptID     INT NULL,
  KEY (ControllerID)
);

CREATE TABLE IF NOT EXISTS Motors (
  id                   INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  controllerID         INT NOT NULL,
  name                 VARCHAR(64) NULL,
  controller_axis      VARCHAR(8) NULL,   -- A..H
  type                 VARCHAR(16) NULL,  -- "stepper" or "dc"
  scale_factor         DOUBLE NULL,
  speed                DOUBLE NULL,
  acceleration         DOUBLE NULL,
  reverse_enabled      VARCHAR(8) NULL,
  lock_enabled         VARCHAR(8) NULL,
  PID_derivative       DOUBLE NULL,
  PID_proportional     DOUBLE NULL,
  PID_integrator       DOUBLE NULL,
  PID_independent_time DOUBLE NULL,
  KEY (controllerID)
);

CREATE TABLE IF NOT EXISTS Shutters (
  id             INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ControllerID   INT NOT NULL,
  name           VARCHAR(64) NULL,
  channel        INT NULL,           -- output bit 1..8
  low_voltage_is VARCHAR(16) NULL,   -- "closed" or "open"
  shutdown_state VARCHAR(16) NULL,
  KEY (ControllerID)
);

CREATE TABLE IF NOT EXISTS Encoders (
  id           INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ControllerID INT NOT NULL,
  name2        VARCHAR(64) NULL,
  channel2     INT NULL,             -- encoder index 0..7
  scale_factor DOUBLE NULL,
  KEY (ControllerID)
);

-- Serial monochromator encoder on a port of the networked serial-port server.
CREATE TABLE IF NOT EXISTS ASYNC2100 (
  id           INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ControllerID INT NOT NULL,
  name         VARCHAR(64) NULL,
  KEY (ControllerID)
);

CREATE TABLE IF NOT EXISTS SerialDevice (
  id           INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  controllerID INT NOT NULL,
  baudRate     INT NULL,
  parity       VARCHAR(8) NULL,
  bits         INT NULL,
  stopbits     INT NULL,
  handShake    VARCHAR(16) NULL,
  port         INT NULL,             -- 1..16
  KEY (controllerID)
);

-- Quantum 4 CCD detector.
CREATE TABLE IF NOT EXISTS CCD (
  id                           INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ControllerID                 INT NOT NULL,
  Hostname                     VARCHAR(255) NULL,
  CommandPort                  INT NULL,
  DataPort                     INT NULL,
  Chips                        INT NULL,
  serialNumber                 VARCHAR(29) NULL,
  DarkImageDirectory           VARCHAR(99) NULL,
  DarkRefreshTime              INT NULL,
  darkExposureTolerance        DOUBLE NULL,
  writeRawImages               CHAR(1) NULL,
  j5_trigger                   CHAR(1) NULL,
  BeamCenterX                  DOUBLE NULL,
  BeamCenterY                  DOUBLE NULL,
  CalibrationDirectory         VARCHAR(255) NULL,
  NonUniformitySlowFile        VARCHAR(255) NULL,
  NonUniformityFastFile        VARCHAR(255) NULL,
  NonUniformitySlowBinFile     VARCHAR(255) NULL,
  NonUniformityFastBinFile     VARCHAR(255) NULL,
  DistortionSlowFile           VARCHAR(255) NULL,
  DistortionFastFile           VARCHAR(255) NULL,
  DistortionSlowBinFile        VARCHAR(255) NULL,
  DistortionFastBinFile        VARCHAR(255) NULL,
  PostNonUniformitySlowFile    VARCHAR(255) NULL,
  PostNonUniformityFastFile    VARCHAR(255) NULL,
  PostNonUniformitySlowBinFile VARCHAR(255) NULL,
  PostNonUniformityFastBinFile VARCHAR(255) NULL,
  KEY (ControllerID)
);

-- Modular Quantum 210 (4 modules) and Quantum 315 (9 modules) detectors.
CREATE TABLE IF NOT EXISTS Quantum210 (
  id                    INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ControllerID          INT NOT NULL,
  serialNumber          VARCHAR(29) NULL,
  commandHost           VARCHAR(255) NULL,
  commandPort           INT NULL,
  dataHost0             VARCHAR(255) NULL,
  dataHost1             VARCHAR(255) NULL,
  dataHost2             VARCHAR(255) NULL,
  dataHost3             VARCHAR(255) NULL,
  dataPort0             INT NULL,
  dataPort1             INT NULL,
  dataPort2             INT NULL,
  dataPort3             INT NULL,
  BeamCenterX           DOUBLE NULL,
  BeamCenterY           DOUBLE NULL,
  darkRefreshTime       INT NULL,
  darkExposureTolerance DOUBLE NULL,
  writeRawImages        CHAR(1) NULL,
  KEY (ControllerID)
);

CREATE TABLE IF NOT EXISTS Quantum315 (
  id                    INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ControllerID          INT NOT NULL,
  serialNumber          VARCHAR(29) NULL,
  commandHost           VARCHAR(255) NULL,
  commandPort           INT NULL,
  dataHost0             VARCHAR(255) NULL,
  dataHost1             VARCHAR(255) NULL,
  dataHost2             VARCHAR(255) NULL,
  dataHost3             VARCHAR(255) NULL,
  dataHost4             VARCHAR(255) NULL,
  dataHost5             VARCHAR(255) NULL,
  dataHost6             VARCHAR(255) NULL,
  dataHost7             VARCHAR(255) NULL,
  dataHost8             VARCHAR(255) NULL,
  dataPort0             INT NULL,
  dataPort1             INT NULL,
  dataPort2             INT NULL,
  dataPort3             INT NULL,
  dataPort4             INT NULL,
  dataPort5             INT NULL,
  dataPort6             INT NULL,
  dataPort7             INT NULL,
  dataPort8             INT NULL,
  BeamCenterX           DOUBLE NULL,
  BeamCenterY           DOUBLE NULL,
  darkRefreshTime       INT NULL,
  darkExposureTolerance DOUBLE NULL,
  writeRawImages        CHAR(1) NULL,
  KEY (ControllerID)
);

-- MAR345 image plate, driven through its control software's command directory.
CREATE TABLE IF NOT EXISTS MAR345 (
  id                INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ControllerID      INT NOT NULL,
  commandDirectory  VARCHAR(255) NULL,
  detector_offset_x DOUBLE NULL,
  detector_offset_y DOUBLE NULL,
  hasBase           CHAR(1) NULL,      -- "Y" when the scanner's base is connected
  KEY (ControllerID)
);

-- The server reads, never writes.  The account has an empty password by
-- default (the server's setting db_password); an installation that sets one
-- changes it here with ALTER USER and in its settings file.
CREATE USER IF NOT EXISTS 'zel'@'localhost';
CREATE USER IF NOT EXISTS 'zel'@'127.0.0.1';
CREATE USER IF NOT EXISTS 'zel'@'%';
GRANT SELECT ON beamline_configuration.* TO 'zel'@'localhost';
GRANT SELECT ON beamline_configuration.* TO 'zel'@'127.0.0.1';
GRANT SELECT ON beamline_configuration.* TO 'zel'@'%';
